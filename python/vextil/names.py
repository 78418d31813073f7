"""The reverse of a compressor's code tables: status and unit codes in received readings back to
the names they stand for.

A compressor writes the code of a status word or unit name it finds in its tables (names match
ignoring the case of A-Z, and of equal names the later entry counts), and any other text as it
is. Reading back, a code that exactly one name has becomes that name, as the table spells it;
a code that several names share, and every text that is no code, stays as it is. Units are
coded per "/"-piece with the piece's trailing digits (an exponent) kept aside, "m/s2" giving
"m" and "s" each their own look-up, so they are mapped back piece by piece; a piece with a
number, which the compressor writes as "number,symbol" with an SI prefix ("1500W" becomes
"2q,daW"), stays in that form, since the number alone does not tell how it was scaled. "Z",
the text of an empty or "unknown" unit, becomes "".

A text that "~" begins and unpadded URL-safe Base64 of UTF-8 bytes follows is an escape and
comes back as those bytes. A :class:`Sender` escapes every status and unit that would not come
back as itself by the rules above (a raw "1" beside "online" -> "1", "ONLINE", "%" beside
"percent" -> "%", "unknown", "1000W"), so a code and a raw text are never confused.
"""
from __future__ import annotations

import base64
import binascii
import re
from typing import Dict, Iterable, Mapping, Tuple, Union

from .records import code_pairs

__all__ = ["CodeNames", "escaped", "unescaped"]

CodeTable = Union[Mapping[str, str], Iterable[Tuple[str, str]]]

_ASCII_LOWER = {c: c + 32 for c in range(ord("A"), ord("Z") + 1)}
_DIGITS = "0123456789"
# A unit piece whose beginning reads as a number ("5kg", ".5m", "info" as "inf") is written
# as number and symbol: a name starting so is never looked up.
_NUMBER_START = re.compile(r"[+-]?(?:[0-9]|\.[0-9]|inf|nan)", re.IGNORECASE)


_ESCAPE = "~"
_BASE64URL = re.compile(r"[A-Za-z0-9_-]*")


def escaped(text: str) -> str:
    """``"~"`` and the unpadded URL-safe Base64 of text's UTF-8 bytes."""
    return _ESCAPE + base64.urlsafe_b64encode(text.encode("utf-8")).rstrip(b"=").decode("ascii")


def unescaped(text: str) -> "str | None":
    """The text an escape holds, or None for a text that is no escape."""
    if not text.startswith(_ESCAPE):
        return None
    body = text[1:]
    if len(body) % 4 == 1 or not _BASE64URL.fullmatch(body):
        return None
    try:
        data = base64.urlsafe_b64decode(body + "=" * (-len(body) % 4))
        out = data.decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        return None
    return out if escaped(out) == text else None  # no stray bits in the last character


def _unit_name_looked_up(name: str) -> bool:
    """True for a unit name that the compressor can find in its table: one "/"-piece, no
    blanks around it, no trailing digit (those are an exponent), no leading number."""
    return (name != "" and "/" not in name and name == name.strip()
            and name[-1] not in _DIGITS and not _NUMBER_START.match(name))


def _reverse(pairs: Iterable[Tuple[str, str]], looked_up=lambda name: True
             ) -> Tuple[Dict[str, str], frozenset]:
    """code -> name for the codes exactly one reachable name has, and the set of all codes."""
    table: Dict[str, Tuple[str, str]] = {}
    for name, code in pairs:
        table[name.translate(_ASCII_LOWER)] = (name, code)
    names: Dict[str, list] = {}
    for name, code in table.values():
        if looked_up(name):
            names.setdefault(code, []).append(name)
    return ({code: found[0] for code, found in names.items() if len(found) == 1},
            frozenset(code for _, code in table.values()))


class CodeNames:
    """Maps the codes of received readings back to names, given the compressor's tables (as
    :class:`Compressor` takes them, or its ``units`` and ``statuses``)."""

    def __init__(self, units: CodeTable = (), statuses: CodeTable = ()) -> None:
        self._units, unit_codes = _reverse(code_pairs(units, "unit"), _unit_name_looked_up)
        self._statuses, _ = _reverse(code_pairs(statuses, "status"))
        self._z_is_empty = "Z" not in unit_codes
        self._seen: Dict[str, str] = {}  # unit texts met before, and their names

    def status(self, text: str) -> str:
        """The status word of a received status text."""
        name = self._statuses.get(text)
        if name is not None:
            return name
        if text.startswith(_ESCAPE):
            raw = unescaped(text)
            if raw is not None:
                return raw
        return text

    def unit(self, text: str) -> str:
        """The unit name of a received unit text."""
        name = self._seen.get(text)
        if name is None:
            name = self._unit(text)
            if len(self._seen) < 4096:
                self._seen[text] = name
        return name

    def _unit(self, text: str) -> str:
        raw = unescaped(text)
        if raw is not None:
            return raw
        if text == "Z" and self._z_is_empty:
            return ""
        name = self._units.get(text)
        if name is not None:
            return name
        pieces = text.split("/")
        for i, piece in enumerate(pieces):
            stem = piece.rstrip(_DIGITS)
            if stem and "," not in piece:
                name = self._units.get(stem)
                if name is not None:
                    pieces[i] = name + piece[len(stem):]
        return "/".join(pieces)
