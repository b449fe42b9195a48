"""Tagged MP3 files for the Python tests of the tag as data: ID3v1 and ID3v2.4 assembled byte
by byte, ID3v2.3 as lame writes it (UTF-16 texts, a picture), each with texts in scripts
beyond Latin and, in ID3v2, a cover picture; and what each file's tag holds.

A test finds this module through its own folder, as it finds fixtures.py.
"""

import os
import subprocess

# Bytes a picture holds that a text would lose: zeros, 0xFF 0x00 (what unsynchronisation
# rewrites), bytes past 0x7F.
PNG = b"\x89PNG\r\n\x1a\n" + bytes((0, 0xFF, (i * 7) & 0xFF)[i % 3] for i in range(2992))
JPEG = b"\xff\xd8\xff\xe0" + bytes((0, 0xFF, (i * 11) & 0xFF)[i % 3] for i in range(1496))


def id3v1(title="", artist="", album="", year="", comment="", track=0, genre=255):
    """An ID3v1.1 tag (128 bytes); each text is UTF-8, as taggers put it there, cut to its
    field."""
    def field(text, size):
        return text.encode("utf-8")[:size].ljust(size, b"\0")
    return (b"TAG" + field(title, 30) + field(artist, 30) + field(album, 30) + field(year, 4)
            + field(comment, 28) + bytes([0, track, genre]))


def _syncsafe(size):
    return bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])


def id3v24(frames):
    """An ID3v2.4 tag of (id, body) frames, without unsynchronisation."""
    body = b"".join(name.encode("ascii") + _syncsafe(len(data)) + b"\0\0" + data
                    for name, data in frames)
    return b"ID3\x04\x00\x00" + _syncsafe(len(body)) + body


def text_frame(*strings):
    """A text frame's body in UTF-8 (encoding 3), its strings apart by NULs."""
    return b"\x03" + b"\0".join(s.encode("utf-8") for s in strings)


def comment_frame(description, text):
    return b"\x03eng" + description.encode("utf-8") + b"\0" + text.encode("utf-8")


def txxx_frame(description, value):
    return b"\x03" + description.encode("utf-8") + b"\0" + value.encode("utf-8")


def picture_frame(mime, kind, data, description=""):
    return (b"\x03" + mime.encode("ascii") + b"\0" + bytes([kind]) +
            description.encode("utf-8") + b"\0" + data)


def _write(path, *parts):
    with open(path, "wb") as f:
        for part in parts:
            f.write(part)
    return path


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def plain_stream(folder):
    """Half a second of two tones, lame at 128 kbit/s without a tag or ReplayGain of its own:
    what a test finds in a file made from it comes from the tag it adds. Answers its path."""
    wav = os.path.join(folder, "plain.wav")
    mp3 = os.path.join(folder, "plain.mp3")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.5",
                    "sine", "440", "sine", "660", "vol", "0.5"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", "--noreplaygain", wav, mp3], check=True)
    return mp3


def tagged_files(folder):
    """Files of plain_stream() with tags of each version: answers {name: (path, expected)},
    expected being the tag's fields as keyword arguments of raved3.Tag (picture as (mime,
    type, bytes), gains as (gain_db, peak, source))."""
    stream = plain_stream(folder)
    audio = _read(stream)
    files = {}

    v1 = dict(title="Тест кириллицы", artist="Ελληνικά", album="漢字", year="1999",
              comment="комментарий", track=7, genre=17)
    files["id3v1"] = (
        _write(os.path.join(folder, "v1.mp3"), audio, id3v1(**v1)),
        dict(title=v1["title"], artist=v1["artist"], album=v1["album"], year="1999", track="7",
             genre="Rock", comment=v1["comment"]))

    wav = os.path.join(folder, "v23.wav")
    subprocess.run(["lame", "--quiet", "--decode", stream, wav], check=True)
    cover = _write(os.path.join(folder, "cover.png"), PNG)
    v23 = os.path.join(folder, "v23.mp3")
    subprocess.run(["lame", "--quiet", "-b", "128", "--noreplaygain", "--id3v2-only",
                    "--id3v2-utf16", "--tt", "Песня", "--ta", "Καλλιτέχνης", "--tl", "アルバム",
                    "--ty", "2003", "--tn", "3/12", "--tg", "Jazz", "--tc", "Кратко", "--ti",
                    cover, wav, v23], check=True)
    os.remove(wav)
    # lame gives its picture the type "other".
    files["id3v2.3"] = (v23, dict(title="Песня", artist="Καλλιτέχνης", album="アルバム",
                                  year="2003", track="3/12", genre="Jazz", comment="Кратко",
                                  picture=("image/png", 0, PNG)))

    v24 = id3v24([
        ("TIT2", text_frame("Τίτλος")),
        ("TPE1", text_frame("Первый", "Второй")),
        ("TALB", text_frame("唱片")),
        ("TDRC", text_frame("2004-05-06")),
        ("TRCK", text_frame("4")),
        ("TCON", text_frame("(8)")),
        ("COMM", comment_frame("", "Строка один\nСтрока два")),
        ("APIC", picture_frame("image/png", 4, PNG)),
        ("APIC", picture_frame("image/jpeg", 3, JPEG, "обложка")),
        ("TXXX", txxx_frame("REPLAYGAIN_TRACK_GAIN", "-6.00 dB")),
        ("TXXX", txxx_frame("REPLAYGAIN_TRACK_PEAK", "0.988553")),
        ("TXXX", txxx_frame("REPLAYGAIN_ALBUM_GAIN", "-3.25 dB")),
    ])
    files["id3v2.4"] = (
        _write(os.path.join(folder, "v24.mp3"), v24, audio),
        dict(title="Τίτλος", artist="Первый\nВторой", album="唱片", year="2004-05-06",
             track="4", genre="Jazz", comment="Строка один\nСтрока два",
             picture=("image/jpeg", 3, JPEG),
             replaygain_track=(-6.0, 0.988553, "TXXX"), replaygain_album=(-3.25, 0.0, "TXXX")))
    return files

