# h5_oracle.py JOBS: per line of JOBS,
#   list FILE OUT          every data set as "name f8|str shape", sorted
#   check FILE PREFIX      the pseudo-inverses and the reduced panel against
#                          the dump's text files PREFIX_*.txt (transposed as
#                          stored), exit 1 on a difference
#   drop FILE OUT NAME     a copy without data set NAME
#   short FILE OUT NAME    a copy whose data set NAME lost its last element
#                          (rank 1) or row (rank 2)
#   earliest FILE OUT      a copy in the oldest file format (superblock
#                          version 0, no metadata checksums)
#   garble FILE OUT NAME   a copy with a byte of object NAME's header
#                          changed, so that the header fails its checksum
#   set FILE OUT NAME AT VALUE [NAME AT VALUE...]
#                          a copy whose data set NAME holds VALUE at AT
#                          (indices joined by commas): a number ("nan",
#                          "inf" and "-inf" too) in a data set of numbers,
#                          else the text ('' for none)
import shutil
import sys
import h5py
import numpy as np


def run(args):
    mode = args[0]
    if mode == "list":
        rows = []
        with h5py.File(args[1], "r") as f:
            def visit(name, obj):
                if isinstance(obj, h5py.Dataset):
                    kind = "str" if h5py.check_string_dtype(obj.dtype) else obj.dtype.str
                    rows.append("/%s %s %s" % (name, kind, "x".join(str(d) for d in obj.shape)))
            f.visititems(visit)
        with open(args[2], "w") as out:
            out.write("\n".join(sorted(rows)) + "\n")
    elif mode == "check":
        prefix = args[2]
        with h5py.File(args[1], "r") as f:
            pairs = [(f["/log_normals_pinv/block0_values"][()], np.loadtxt(prefix + "_inverse.txt", ndmin=2)),
                     (f["/reduced_pon/block0_values"][()].T, np.loadtxt(prefix + "_reduced_counts.txt", ndmin=2)),
                     (f["/reduced_pon_pinv/block0_values"][()],
                      np.loadtxt(prefix + "_reduced_counts_inverse.txt", ndmin=2))]
            for stored, dumped in pairs:
                if stored.shape != dumped.shape or not np.allclose(stored, dumped, rtol=1e-5, atol=1e-12):
                    sys.exit("mismatch %s vs %s" % (stored.shape, dumped.shape))
            names = [x.decode() if isinstance(x, bytes) else x for x in f["/reduced_pon/axis1"][()]]
            listed = [line.split("\t")[3].rstrip("\n") for line in open(prefix + "_logNormTargetList.txt")]
            if names != listed:
                sys.exit("target names differ")
    elif mode == "earliest":
        with h5py.File(args[1], "r") as f, h5py.File(args[2], "w", libver="earliest") as g:
            def copy(name, obj):
                if isinstance(obj, h5py.Dataset):
                    g.create_dataset(name, data=obj[()], dtype=obj.dtype)
            f.visititems(copy)
    elif mode == "garble":
        with h5py.File(args[1], "r") as f:
            address = h5py.h5o.get_info(f[args[3]].id).addr
        data = bytearray(open(args[1], "rb").read())
        if data[address:address + 4] != b"OHDR":
            sys.exit("no checksummed object header at %d" % address)
        data[address + 6] ^= 0xFF  # the header's flags or times, under its checksum
        open(args[2], "wb").write(data)
    elif mode == "set":
        shutil.copyfile(args[1], args[2])
        with h5py.File(args[2], "r+") as f:
            for i in range(3, len(args), 3):
                at = tuple(int(x) for x in args[i + 1].split(","))
                value = "" if args[i + 2] == "''" else args[i + 2]
                data = f[args[i]]
                data[at] = value if h5py.check_string_dtype(data.dtype) else float(value)
    else:
        src, dst, name = args[1], args[2], args[3]
        shutil.copyfile(src, dst)
        with h5py.File(dst, "r+") as f:
            data = f[name][()]
            dtype = f[name].dtype
            del f[name]
            if mode == "short":
                f.create_dataset(name, data=data[:-1], dtype=dtype)


for line in open(sys.argv[1]):
    if line.strip():
        run(line.split())
