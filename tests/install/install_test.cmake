# Installs the built library into a temporary prefix, moves the prefix elsewhere, runs the
# installed vextil, and builds and runs consumer/consumer.c against the moved install twice:
# through find_package (the CMake package config) and through pkg-config (the .pc file). Both
# must find the header and the library where they now are, with nothing pointing back at the
# configure-time prefix.
#
# cmake -DQV_BUILD_DIR=... -DQV_WORK_DIR=... -DQV_C_COMPILER=... [-DQV_C_FLAGS="..."]
#       -DQV_GENERATOR=... -DQV_PKG_CONFIG=... -P install_test.cmake

foreach(var QV_BUILD_DIR QV_WORK_DIR QV_C_COMPILER QV_GENERATOR QV_PKG_CONFIG)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
separate_arguments(c_flags UNIX_COMMAND "${QV_C_FLAGS}")
set(consumer_dir ${CMAKE_CURRENT_LIST_DIR}/consumer)
set(staged ${QV_WORK_DIR}/staged)
set(moved ${QV_WORK_DIR}/moved)
set(want "^quorvantelix_vextil/1.2.0 {\"__packet_meta__\":{\"base_cmd\":63,[^\n]*\"s1_v\":7.3,")

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_answer what text)
  if(NOT text MATCHES "${want}")
    message(FATAL_ERROR "${what} printed an unexpected answer:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${QV_WORK_DIR})
run("cmake --install" ${CMAKE_COMMAND} --install ${QV_BUILD_DIR} --prefix ${staged})
file(RENAME ${staged} ${moved})

# The tool, run from the moved install.
run("the installed vextil" ${moved}/bin/vextil --version)
if(NOT run_output MATCHES "^vextil \\(quorvantelix_vextil/")
  message(FATAL_ERROR "the installed vextil printed an unexpected version:\n${run_output}")
endif()

# find_package
run("configuring the consumer project" ${CMAKE_COMMAND} -S ${consumer_dir} -B ${QV_WORK_DIR}/cmake
    -G ${QV_GENERATOR} -DCMAKE_C_COMPILER=${QV_C_COMPILER} "-DCMAKE_C_FLAGS=${QV_C_FLAGS}"
    -DCMAKE_PREFIX_PATH=${moved} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the consumer project" ${CMAKE_COMMAND} --build ${QV_WORK_DIR}/cmake)
run("the find_package program" ${QV_WORK_DIR}/cmake/consumer)
expect_answer("the find_package program" "${run_output}")

# pkg-config, told to look in the moved install only
file(GLOB pc_file ${moved}/*/pkgconfig/quorvantelix_vextil.pc
                  ${moved}/*/*/pkgconfig/quorvantelix_vextil.pc)
if(NOT pc_file)
  message(FATAL_ERROR "no quorvantelix_vextil.pc under ${moved}")
endif()
get_filename_component(pc_dir ${pc_file} DIRECTORY)
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
unset(ENV{PKG_CONFIG_PATH})
run("pkg-config --cflags --libs" ${QV_PKG_CONFIG} --cflags --libs quorvantelix_vextil)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run("pkg-config --variable=libdir" ${QV_PKG_CONFIG} --variable=libdir quorvantelix_vextil)
string(STRIP "${run_output}" libdir)
if(NOT EXISTS ${libdir}/libquorvantelix_vextil.so)
  message(FATAL_ERROR "pkg-config's libdir ${libdir} does not hold the library")
endif()
run("compiling with pkg-config's flags" ${QV_C_COMPILER} ${c_flags} ${consumer_dir}/consumer.c
    ${pc_flags} -Wl,-rpath,${libdir} -o ${QV_WORK_DIR}/pkg_consumer)
run("the pkg-config program" ${QV_WORK_DIR}/pkg_consumer)
expect_answer("the pkg-config program" "${run_output}")

file(REMOVE_RECURSE ${QV_WORK_DIR})
