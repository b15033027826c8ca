"""Protobuf oracle for the rendezvous message writer and reader.

  generate SEED COUNT   print COUNT random messages per member, one hex line each, encoded by protobuf
  reencode              read hex lines, parse each with protobuf and print its own encoding

Random messages never place a field after a set inner oneof alternative: protobuf writes the oneof in
field-number order, the service writes it after the other fields, and only the common cases are
compared. Needs rendezvous_pb2 on the import path.
"""

import random
import sys

from google.protobuf.descriptor import FieldDescriptor as FD

import rendezvous_pb2 as pb

INT32 = [0, 1, -1, 127, 128, 300, 2**31 - 1, -(2**31), 16384, -300]
INT64 = [0, 1, -1, 2**63 - 1, -(2**63), 2**40, 150]
UINT32 = [0, 1, 127, 128, 2**32 - 1, 2**28]
TEXT_ALPHABET = "ab \u00e9\u4e2d\U0001f600/?=:"


def random_text(rng):
    n = rng.choice([0, 1, 3, 20, 130])
    return "".join(rng.choice(TEXT_ALPHABET) for _ in range(n))


def random_bytes(rng):
    n = rng.choice([0, 1, 2, 40, 200])
    return bytes(rng.randrange(256) for _ in range(n))


def random_scalar(field, rng):
    t = field.type
    if t == FD.TYPE_INT32:
        return rng.choice(INT32 + [rng.randint(-(2**31), 2**31 - 1)])
    if t == FD.TYPE_INT64:
        return rng.choice(INT64 + [rng.randint(-(2**63), 2**63 - 1)])
    if t == FD.TYPE_UINT32:
        return rng.choice(UINT32 + [rng.randint(0, 2**32 - 1)])
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_STRING:
        return random_text(rng)
    if t == FD.TYPE_BYTES:
        return random_bytes(rng)
    raise ValueError(f"unexpected type {t}")


def fill(message, rng, depth=0):
    d = message.DESCRIPTOR
    chosen = None
    if d.oneofs and rng.random() < 0.7:
        chosen = rng.choice(d.oneofs[0].fields)
    for field in d.fields:
        if field.containing_oneof is not None:
            if field is not chosen:
                continue
        elif chosen is not None and field.number > chosen.number:
            continue
        if field.containing_oneof is None and rng.random() < 0.25:
            continue  # leave at its default
        if field.label == FD.LABEL_REPEATED:
            for _ in range(rng.choice([0, 1, 3])):
                if field.type == FD.TYPE_MESSAGE:
                    fill(getattr(message, field.name).add(), rng, depth + 1)
                else:
                    getattr(message, field.name).append(random_scalar(field, rng))
        elif field.type == FD.TYPE_MESSAGE:
            sub = getattr(message, field.name)
            sub.SetInParent()
            fill(sub, rng, depth + 1)
        else:
            setattr(message, field.name, random_scalar(field, rng))


def generate(seed, count):
    rng = random.Random(seed)
    print(pb.RendezvousMessage().SerializeToString().hex())
    for member in pb.RendezvousMessage.DESCRIPTOR.oneofs_by_name["payload"].fields:
        for i in range(count):
            m = pb.RendezvousMessage()
            sub = getattr(m, member.name)
            sub.SetInParent()
            if i > 0:
                fill(sub, rng)
            print(m.SerializeToString().hex())


def reencode():
    for line in sys.stdin:
        line = line.strip()
        m = pb.RendezvousMessage.FromString(bytes.fromhex(line))
        # Anything protobuf did not recognise would be a field the service wrote wrongly.
        m.DiscardUnknownFields()
        print(m.SerializeToString().hex())


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "reencode":
        reencode()
    else:
        sys.exit("usage: rendezvous_oracle.py generate SEED COUNT | reencode")
