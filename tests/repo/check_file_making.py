#!/usr/bin/env python3
"""Fails when code of src/ makes or opens a file for writing by its name
itself instead of through the run's output service.

Every file the run writes is opened by OutputFiles::openToWrite (or
fopenToWrite, makeUnique, makeTemporary, or a handle that calls them), under
the service's lock: once a failed or stopped run has removed its files, no
writer makes one again. A call that opens a name for writing on its own
would make a file after that cleanup, which then stays. Flagged, on one line:
  - fopen with a mode that writes ("w", "a", "+"), or one not written out;
  - open/openat/creat with O_CREAT, O_WRONLY or O_RDWR;
  - mkstemp and its kin; gzopen with a mode that writes;
  - std::ofstream and std::fstream;
  - a library's create by name (H5F_ACC_TRUNC, H5F_ACC_EXCL, H5Fcreate,
    mdb_env_open) in a file that gives it no nameOfOpenFile name.
The service itself (src/base/OutputFiles.cpp) and the build's table
generators (src/base/gen/, run while building, never by a run) are left
out. Each finding is one line "FILE:LINE: a file opened for writing by its
name: the line". The checker first checks itself on two snippets.

Usage: check_file_making.py SRC_DIR   (exit 0: clean, 1: findings)
"""

import re
import sys

sys.dont_write_bytecode = True  # the source tree stays as it is
import source_check  # noqa: E402  (the walk over src/ the checks share)

EXEMPT = ("base/OutputFiles.cpp", "base/gen/")

FOPEN = re.compile(r"(?<![\w.>])(?:std::)?fopen\s*\((.*)$")
READ_MODE = re.compile(r',\s*"r[be]*"\s*\)')
OPEN = re.compile(r"(?<![\w.>])(?:::)?(?:open|openat|creat)\s*\(")
WRITE_FLAGS = re.compile(r"\bO_(?:CREAT|WRONLY|RDWR)\b")
MAKERS = re.compile(r"(?<![\w.>])(?:mkstemp|mkstemps|mkostemp|mkostemps|tmpfile)\s*\(")
GZOPEN = re.compile(r"(?<![\w.>])gzopen\s*\([^,]*,\s*\"[wa]")
STREAMS = re.compile(r"\bstd::(?:ofstream|fstream)\b")
LIBRARY = re.compile(r"\b(?:H5F_ACC_TRUNC|H5F_ACC_EXCL|H5Fcreate|mdb_env_open)\b")


def findings(text):
    """The 1-based numbers of the lines of text that open a file for writing
    by its name."""
    named = "nameOfOpenFile" in text
    found = []
    for i, line in enumerate(text.split("\n")):
        code = line.split("//")[0]
        m = FOPEN.search(code)
        bad = bool(m) and not READ_MODE.search(m.group(1))
        bad = bad or (bool(OPEN.search(code)) and bool(WRITE_FLAGS.search(code)))
        bad = bad or bool(MAKERS.search(code) or GZOPEN.search(code) or STREAMS.search(code))
        bad = bad or (bool(LIBRARY.search(code)) and not named)
        if bad:
            found.append(i + 1)
    return found


def self_check():
    bad = ('void f(const std::string& p) {\n'
           '  FILE* f = fopen(p.c_str(), "w");\n'
           '  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0666);\n'
           '  std::ofstream out(p);\n'
           '  mkstemp(&p[0]);\n'
           '  gzFile z = gzopen(p.c_str(), "wb");\n'
           '  H5::H5File h(p, H5F_ACC_TRUNC);\n'
           '}\n')
    good = ('void f(OutputFiles& files, const std::string& p) {\n'
            '  FILE* f = fopen(p.c_str(), "r");\n'
            '  FILE* g = files.fopenToWrite(p, "w");  // fopen(p, "w") in a comment\n'
            '  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);\n'
            '  int w = files.openToWrite(p, O_WRONLY | O_CREAT);\n'
            '  std::ifstream in(p);\n'
            '  H5::H5File h(files.nameOfOpenFile(w, p), H5F_ACC_TRUNC);\n'
            '  writer.open(p.c_str());\n'
            '}\n')
    if findings(bad) != [2, 3, 4, 5, 6, 7] or findings(good) != []:
        print("check_file_making.py: the checker misses or invents a finding", file=sys.stderr)
        return False
    return True


def main():
    return source_check.run(__doc__.strip().split("\n")[-1], self_check, findings,
                            "a file opened for writing by its name", EXEMPT)


if __name__ == "__main__":
    sys.exit(main())
