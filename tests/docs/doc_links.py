#!/usr/bin/env python3
"""Every relative link of the installed documents leads to a file of the installed tree.

    doc_links.py --build BUILD_DIR

Installs the build into a scratch prefix (`cmake --install`) and follows each
`[text](target)` of every Markdown file under PREFIX/share/doc/pelorus.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

LINK = re.compile(r"\]\(([^)\s]+)\)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    prefix = tempfile.mkdtemp(prefix="pelorus-doc-links-")
    try:
        install = subprocess.run(["cmake", "--install", args.build, "--prefix", prefix],
                                 capture_output=True, text=True)
        if install.returncode != 0:
            print(install.stdout, install.stderr, file=sys.stderr)
            return 1
        docs = os.path.join(prefix, "share/doc/pelorus")
        broken, seen = [], 0
        for folder, _, files in os.walk(docs):
            for name in files:
                if not name.endswith(".md"):
                    continue
                path = os.path.join(folder, name)
                for target in LINK.findall(open(path, encoding="utf-8").read()):
                    if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                        continue
                    seen += 1
                    resolved = os.path.normpath(os.path.join(folder, target.split("#")[0]))
                    if not os.path.exists(resolved):
                        broken.append("%s: %s" % (os.path.relpath(path, docs), target))
        for b in broken:
            print("broken link in the installed documents:", b, file=sys.stderr)
        if seen == 0:
            print("no links found under", docs, file=sys.stderr)
            return 1
        return 1 if broken else 0
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
