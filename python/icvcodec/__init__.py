# SPDX-License-Identifier: MIT
"""ISO-2022-KR codecs on the iso2022kr-iconv conversion core.

Importing the package registers two codecs with Python's codec registry,
each under its name with "-", with "_" and with neither:

  iso2022kr-icv      ISO-2022-KR (RFC 1557)
  iso2022kr-icv-hex  the same, with every character written: one without
                     counterpart as "NI--XX" strings of its UTF-8 bytes,
                     bytes that an error handler returns (surrogateescape's
                     among them) as "IL--XX" strings; reading restores both

    import icvcodec
    data = "한국어 text".encode("iso2022kr-icv")
    text = data.decode("iso2022kr-icv")
"""

import codecs

from . import _icvcodec

__all__ = ["IncrementalEncoder", "IncrementalDecoder", "StreamWriter", "StreamReader",
           "HexIncrementalEncoder", "HexIncrementalDecoder", "HexStreamWriter", "HexStreamReader",
           "NAME", "HEX_NAME"]

NAME = "iso2022kr-icv"
HEX_NAME = "iso2022kr-icv-hex"


# The incremental classes are the extension's own: TextIOWrapper and
# line-by-line callers reach their methods without a Python layer.
IncrementalEncoder = _icvcodec.IncrementalEncoder
HexIncrementalEncoder = _icvcodec.HexIncrementalEncoder
IncrementalDecoder = _icvcodec.IncrementalDecoder
HexIncrementalDecoder = _icvcodec.HexIncrementalDecoder


class StreamWriter(codecs.StreamWriter):
    """Writes through an IncrementalEncoder; reset() ends the output in the
    initial shift state."""

    encoder_class = IncrementalEncoder

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self.encoder = self.encoder_class(errors)

    def encode(self, input, errors="strict"):
        self.encoder.errors = errors
        return self.encoder.encode(input), len(input)

    def reset(self):
        self.stream.write(self.encoder.encode("", final=True))

    def seek(self, offset, whence=0):
        self.stream.seek(offset, whence)
        self.encoder.reset()


class HexStreamWriter(StreamWriter):
    encoder_class = HexIncrementalEncoder


class StreamReader(codecs.StreamReader):
    """Reads through an IncrementalDecoder; the end of the stream is the
    decoder's final call, so a character cut by it is an error (its
    position counted from the bytes of that call)."""

    decoder_class = IncrementalDecoder

    def __init__(self, stream, errors="strict"):
        super().__init__(stream, errors)
        self.decoder = self.decoder_class(errors)

    def read(self, size=-1, chars=-1, firstline=False):
        if self.linebuffer:
            self.charbuffer = "".join(self.linebuffer)
            self.linebuffer = None
        if chars < 0:
            chars = size
        self.decoder.errors = self.errors
        while chars < 0 or len(self.charbuffer) < chars:
            data = self.stream.read() if size < 0 else self.stream.read(size)
            final = size < 0 or not data  # read() reads to the end
            self.charbuffer += self.decoder.decode(data, final)
            if final:
                break
        if chars < 0:
            result, self.charbuffer = self.charbuffer, ""
        else:
            result, self.charbuffer = self.charbuffer[:chars], self.charbuffer[chars:]
        return result

    def reset(self):
        super().reset()
        self.decoder.reset()


class HexStreamReader(StreamReader):
    decoder_class = HexIncrementalDecoder


def _info(name, encode, decode, enc, dec, writer, reader):
    return codecs.CodecInfo(name=name, encode=encode, decode=decode, incrementalencoder=enc,
                            incrementaldecoder=dec, streamwriter=writer, streamreader=reader)


_CODECS = {
    "iso2022kricv": _info(NAME, _icvcodec.encode, _icvcodec.decode, IncrementalEncoder,
                          IncrementalDecoder, StreamWriter, StreamReader),
    "iso2022kricvhex": _info(HEX_NAME, _icvcodec.hex_encode, _icvcodec.hex_decode,
                             HexIncrementalEncoder, HexIncrementalDecoder, HexStreamWriter,
                             HexStreamReader),
}


def _search(name):
    # The registry gives the name in lower case with "-" and spaces as "_".
    return _CODECS.get(name.replace("_", "").replace("-", ""))


codecs.register(_search)
