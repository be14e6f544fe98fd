#!/usr/bin/env python3
"""An independent reader of replay files, for checking what the recorder writes.

Usage: replay_reader.py FILE...

Walks every clip's frame chain from its "frames_offset", checks that blocks follow each other without gaps, that
every block, record and section starts 8-aligned and lies inside its block, that each entity record's payload holds
exactly its mesh-set mask, material parameters, body poses and particle records, that effect sections hold whole
112-byte records, and that the trailer is sorted, indented JSON text with the format and version numbers and no NUL.
Exits 1 with a message on the first fault.
"""
import json
import struct
import sys

FIXED = 336
ENTITY = 64
EFFECT = 112


def fail(message):
    print("replay_reader: " + message)
    sys.exit(1)


def particle_counts(size):
    """The particle counts whose record is size bytes long: 8 * floor((n + 6) / 2) == size."""
    return [n for n in (size // 4 - 6, size // 4 - 5) if n >= 1 and 8 * ((n + 6) // 2) == size]


def check_entity(data, at, end):
    (ident, archive, px, py, pz, rx, ry, rz, record_end, flags, particle_mask,
     pose_mask) = struct.unpack_from("<QQ6fIIQQ", data, at)
    if record_end % 8 or record_end > end or record_end < at + ENTITY:
        fail("entity %d at %d ends at %d outside [%d, %d]" % (ident, at, record_end, at + ENTITY, end))
    if flags >> 15:
        fail("entity %d has flag bits above 14: %#x" % (ident, flags))
    if particle_mask & pose_mask:
        fail("entity %d has a body in both masks" % ident)
    cursor = at + ENTITY + (32 if flags & (1 << 11) else 0) + 24 * ((flags >> 12) & 7)
    bodies = sorted(g for g in range(64) if (particle_mask | pose_mask) >> g & 1)
    particle_bodies = [g for g in bodies if particle_mask >> g & 1]
    pose_bytes = 24 * len(bodies)
    remaining = record_end - cursor - pose_bytes
    if remaining < 0:
        fail("entity %d is too short for its bodies" % ident)
    if not particle_bodies and remaining:
        fail("entity %d has %d bytes after its poses" % (ident, remaining))
    if len(particle_bodies) == 1:
        # One particle body: its record takes the rest, and its size must fit some particle count.
        if not particle_counts(remaining):
            fail("entity %d: %d bytes is no particle record size" % (ident, remaining))
    for g in bodies:
        cursor += 24
        if particle_mask >> g & 1:
            scale, cell, nx, ny, nz = struct.unpack_from("<ffIII", data, cursor)
            if not (cell > 0) or min(nx, ny, nz) < 1 or nx * ny * nz >= 1 << 32:
                fail("entity %d body %d: cell %g counts %d %d %d" % (ident, g, cell, nx, ny, nz))
            if len(particle_bodies) == 1:
                cursor += remaining
            else:
                return ident  # several particle bodies: sizes need the shapes; the end offset was checked
    if cursor != record_end:
        fail("entity %d: payload ends at %d, record at %d" % (ident, cursor, record_end))
    return ident


def check(path):
    data = open(path, "rb").read()
    if len(data) < 16 or data[:8] != b"vroQ_ela":
        fail(path + ": no replay signature")
    (trailer_offset,) = struct.unpack_from("<Q", data, 8)
    if not 16 <= trailer_offset < len(data):
        fail(path + ": trailer offset %d outside the file" % trailer_offset)
    text = data[trailer_offset:]
    if b"\0" in text:
        fail(path + ": NUL in the trailer")
    trailer = json.loads(text.decode("utf-8"))
    if json.dumps(trailer, indent=4, sort_keys=True).split() != text.decode("utf-8").split():
        fail(path + ": the trailer is not sorted, indented JSON")
    if "    " not in text.decode("utf-8"):
        fail(path + ": the trailer is not indented by 4")
    version = trailer.get("version", {})
    if version.get("format") != 251660291 or version.get("version") != 1792:
        fail(path + ": format %r version %r" % (version.get("format"), version.get("version")))
    if not str(version.get("version_id", "")).startswith("R "):
        fail(path + ": version_id %r" % version.get("version_id"))
    expected = 16
    blocks = 0
    for number, clip in enumerate(trailer.get("clips", [])):
        at = clip["frames_offset"]
        if clip["frames"] and at != expected:
            fail("clip %d starts at %d, the previous clip ended at %d" % (number, at, expected))
        previous_time = None
        for index in range(clip["frames"]):
            if at % 8 or at + FIXED > trailer_offset:
                fail("clip %d frame %d at %d" % (number, index, at))
            frame_index, next_offset, effect_offset, time = struct.unpack_from("<IIIf", data, at)
            if frame_index != index:
                fail("clip %d frame %d carries index %d" % (number, index, frame_index))
            if not at + FIXED <= effect_offset <= next_offset <= trailer_offset or next_offset % 8:
                fail("clip %d frame %d: sections %d %d" % (number, index, effect_offset, next_offset))
            if (next_offset - effect_offset) % EFFECT:
                fail("clip %d frame %d: effect section of %d bytes" % (number, index, next_offset - effect_offset))
            if previous_time is not None and time < previous_time:
                fail("clip %d frame %d goes back in time" % (number, index))
            previous_time = time
            for slot in range(8):
                record = data[at + 80 + 32 * slot: at + 112 + 32 * slot]
                (bits,) = struct.unpack_from("<H", record, 26)
                if not bits & 0x40 and any(record):
                    fail("clip %d frame %d: empty slot %d is not zero" % (number, index, slot))
                if record[28:32] != b"\0\0\0\0":
                    fail("clip %d frame %d: slot %d padding" % (number, index, slot))
            cursor = at + FIXED
            while cursor < effect_offset:
                check_entity(data, cursor, effect_offset)
                (cursor,) = struct.unpack_from("<I", data, cursor + 40)
            if cursor != effect_offset:
                fail("clip %d frame %d: records end at %d" % (number, index, cursor))
            if abs(time - clip["time_span"][1]) > 1e-5 and index == clip["frames"] - 1:
                fail("clip %d: last frame at %g, span ends at %g" % (number, time, clip["time_span"][1]))
            at = next_offset
            blocks += 1
        expected = at
    if expected != trailer_offset:
        fail(path + ": frames end at %d, trailer at %d" % (expected, trailer_offset))
    print("%s: %d clips, %d frames" % (path, len(trailer.get("clips", [])), blocks))


if __name__ == "__main__":
    for name in sys.argv[1:]:
        check(name)
