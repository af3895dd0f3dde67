#!/usr/bin/env python3
"""Runs the command blocks of a document as an operator would copy them.

    doc_blocks.py DOCUMENT [SECTION] --build BUILD_DIR

Every indented block of DOCUMENT (of its SECTION only, when given) is taken in order
and run by one bash script in a scratch directory, with the installed paths replaced by
this build's, the example addresses by loopback ones and a naming service of the
test's own (two, for the federated sites). A step that fails fails the test and names
the block's line. A comment just before a block says how the test takes it:

    <!-- doc-test: file PATH -->      the block is a file's content: written to PATH
    <!-- doc-test: skip WHY -->       not run (a long run or a place holder), said so
    <!-- doc-test: before COMMAND --> a step of the test's own before the block
    <!-- doc-test: then COMMAND -->   a step of the test's own after the block

Any other block is commands. A gateway run (`pelorus ... NAME PROGID`) is started in
the background and the script goes on once its name is bound; a `watch` is ended
after a second; a `kill %N` is waited for; every run still going is stopped when the
script ends.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MARK = re.compile(r"^<!-- doc-test: (file|skip|before|then)\s*(.*?)\s*-->\s*$")
ACTIONS = {"/regserver", "/service", "/unregserver", "/unregname"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Block:
    def __init__(self, line, text, marks):
        self.line, self.text, self.marks = line, text, marks


def blocks(path, section):
    """The indented blocks of the document (of one ## section), with their marks."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found, marks, inside, i = [], [], section is None, 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## ") or line.startswith("# "):
            inside = section is None or line[3:].strip() == section
            marks = []
        mark = MARK.match(line)
        if mark:
            marks.append((mark.group(1), mark.group(2)))
        starts = line.startswith("    ") and line.strip() and (
            i == 0 or not lines[i - 1].strip() or MARK.match(lines[i - 1]))
        if not starts:
            if line.strip() and not mark:
                marks = []
            i += 1
            continue
        first, body = i, []
        while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
            body.append(lines[i])
            i += 1
        while body and not body[-1].strip():
            body.pop()
        indent = min(len(l) - len(l.lstrip()) for l in body if l.strip())
        if inside:
            found.append(Block(first + 1, "\n".join(l[indent:] for l in body), marks))
        marks = []
    return found


class Substitutions:
    """The installed tree, the example hosts and ports, and place holders, made this run's."""

    def __init__(self):
        self.fixed = [
            ("/etc/pelorus/", "$DOC_ETC/"),
            ("/usr/lib/pelorus/libpelorus_simulator.so", "$SIMULATOR"),
            ("/usr/share/doc/pelorus/", "$DOC_SOURCE/dist/systemd/"),
            ("/home/me", "$HOME"),
            ("-o root -g pelorus ", ""),
            ("plant-ns:2809", "127.0.0.1:$PLANT_PORT"),
            ("site1-ns:2809", "127.0.0.1:$NS_PORT"),
            ("localhost:2809", "127.0.0.1:$NS_PORT"),
            ("HOST:2809", "127.0.0.1:$NS_PORT"),
            ("the password of gateway.pem", "$(cat $WORK/gateway.password)"),
            ("robothost", "$HOST_NAME"),
            # The place holders of a stale binding's repair.
            ("NAME PROGID", "Stale1 Pelorus.Simulator"),
            ("/UnregName NAME", "/UnregName Stale1"),
            ("make_stale NAME", "make_stale Stale1"),
        ]

    def apply(self, text):
        for old, new in self.fixed:
            text = text.replace(old, new)
        text = re.sub(r"192\.0\.2\.\d+", "127.0.0.1", text)
        # Each example port its own free one: two gateways of one document never meet.
        return re.sub(r":4433\b", lambda m: ":%d" % free_port(), text)


def logical_lines(text):
    """Lines with their continuations joined, as bash reads them."""
    out, pending = [], ""
    for line in text.split("\n"):
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        out.append(pending + line)
        pending = ""
    if pending:
        out.append(pending)
    return out


def command_words(line):
    """The words of a command line without its comment and leading assignments."""
    try:
        words = shlex.split(line, comments=True)
    except ValueError:
        return []
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        words.pop(0)
    return words


def commands(block):
    """The block as bash lines: gateway runs backgrounded and waited for, watches ended."""
    out = []
    for line in logical_lines(block):
        words = [w for w in command_words(line) if w != "&"]
        run = (words and words[0] == "pelorus" and len(words) >= 3 and
               not any(w.lower() in ACTIONS for w in words))
        if run:
            text = re.sub(r"\s*&?\s*(#.*)?$", "", line)
            out.append("%s &" % text)
            out.append("wait_bound %s $!" % shlex.quote(words[-2]))
        elif words and words[0] == "pelorusctl" and "watch" in words:
            out.append("%s &" % re.sub(r"\s*(#.*)?$", "", line))
            out.append("end_watch $!")
        elif words[:1] == ["kill"] and words[-1].startswith("%"):
            out.append(line)
            out.append("wait %s || true" % words[-1])  # ended before the next step
        else:
            out.append(line)
    return "\n".join(out)


PRELUDE = r"""
set -euo pipefail
cd "$WORK"
naming() { echo "NameService=corbaname::1.2@127.0.0.1:$NS_PORT"; }
# The run's name bound in the naming service; fails if the run ended first.
wait_bound() {
  local path="kel.kel/$HOST_NAME.Server/$1.Controller"
  for _ in $(seq 600); do
    nameclt -ORBInitRef "$(naming)" resolve "$path" >/dev/null 2>&1 && return 0
    kill -0 "$2" 2>/dev/null || { echo "doc-test: the run $1 ended before it published" >&2; return 1; }
    sleep 0.05
  done
  echo "doc-test: $1 was not bound" >&2; return 1
}
# A watch that is still watching after a second ends in order on SIGINT.
end_watch() {
  sleep 1
  kill -0 "$1" || { wait "$1"; return 1; }
  kill -INT "$1"; wait "$1"
}
# A binding whose gateway is gone: a run killed before it could remove its name.
make_stale() {
  pelorus /L:0 "$1" Pelorus.Simulator >/dev/null &
  wait_bound "$1" $!
  kill -KILL $!; wait $! 2>/dev/null || true
}
# A gateway started as systemd starts the unit: the environment file's lines as they
# are (no shell reads them), the unit's command line.
run_env_file_gateway() {
  local vars=() line
  while IFS= read -r line; do
    [[ -z $line || $line == \#* ]] || vars+=("$line")
  done < "$1"
  env "${vars[@]}" bash -c 'exec pelorus $PELORUS_ORB_OPTIONS /Force /L:0 "$0" "$PELORUS_PROGID"' "$2" &
  wait_bound "$2" $!
  tls_client pelorusctl connect "$HOST_NAME/$2"
}
# A client with the TLS keys of tls.md, where they were made.
tls_client() {
  if [[ -f $DOC_ETC/tls/ca.pem ]]; then
    ORBsslCAFile=$DOC_ETC/tls/ca.pem ORBsslKeyFile=$HOME/.config/pelorus/client.pem "$@"
  else
    "$@"
  fi
}
# Configuration lines added to the shared file: a gateway starts with them and answers.
check_config() {
  local name="Check${1%%.*}" tls=()
  cat "$DOC_ETC/omniORB.cfg" "$1" > "combined-$1"
  [[ ! -f $DOC_ETC/tls/gateway.pem ]] || tls=(ORBsslCAFile="$DOC_ETC/tls/ca.pem"
    ORBsslKeyFile="$DOC_ETC/tls/gateway.pem" ORBsslKeyPassword="$(cat gateway.password)")
  env OMNIORB_CONFIG="combined-$1" "${tls[@]}" pelorus /L:0 "$name" Pelorus.Simulator &
  wait_bound "$name" $!
  tls_client pelorusctl connect "$HOST_NAME/$name"
  kill -TERM $!; wait $!
}
register() {
  pelorus /RegServer
  pelorus-regsvr "$SIMULATOR"
}
stop_runs() {
  local jobs; jobs=$(jobs -pr)
  [[ -z $jobs ]] || { kill -TERM $jobs 2>/dev/null || true; wait || true; }
}
trap stop_runs EXIT
"""


class NamingService:
    def __init__(self, base):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(dir=base, prefix="names-")
        self.process = subprocess.Popen(
            ["omniNames", "-start", str(self.port), "-always", "-datadir", self.dir,
             "-ORBendPoint", "giop:tcp:127.0.0.1:%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        ref = "NameService=corbaname::1.2@127.0.0.1:%d" % self.port
        for _ in range(600):
            if subprocess.run(["nameclt", "-ORBInitRef", ref, "list"], capture_output=True).returncode == 0:
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise SystemExit("doc-test: omniNames did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait()


def script(document, section, setup, source):
    subs = Substitutions()
    parts = [PRELUDE, setup]
    found = blocks(document, section)
    if not found:
        raise SystemExit("doc-test: no blocks in %s %s" % (document, section or ""))
    where = os.path.relpath(document, source)
    for b in found:
        kinds = [k for k, _ in b.marks]
        parts.append("echo '== %s:%d' >&2" % (where, b.line))
        if "skip" in kinds:
            why = dict(b.marks)["skip"]
            parts.append("echo 'doc-test: skipped: %s' >&2" % why.replace("'", ""))
            continue
        parts += [subs.apply(arg) for kind, arg in b.marks if kind == "before"]
        if "file" in kinds:
            target = subs.apply(dict(b.marks)["file"])
            parts.append('mkdir -p "$(dirname %s)"' % target)
            parts.append("cat > %s <<DOC_TEST_EOF\n%s\nDOC_TEST_EOF" % (target, subs.apply(b.text)))
        else:
            parts.append(commands(subs.apply(b.text)))
        parts += [subs.apply(arg) for kind, arg in b.marks if kind == "then"]
    parts.append("echo '== done' >&2")
    return "\n".join(parts) + "\n"


SETUPS = {
    # The first call registers everything itself.
    "first-call": "",
    # The operator of these pages has the program and the simulator registered.
    "registered": "export OMNIORB_CONFIG=$DOC_ETC/omniORB.cfg\nregister\n",
    # A gateway of the site publishing, the site bound below nothing yet.
    "plant": "export OMNIORB_CONFIG=$DOC_ETC/omniORB.cfg\nregister\n"
             "pelorus /L:0 Cell1 Pelorus.Simulator > /dev/null &\nwait_bound Cell1 $!\n",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("document")
    parser.add_argument("--section")
    parser.add_argument("--setup", choices=sorted(SETUPS), default="registered")
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--print", action="store_true", help="print the script, run nothing")
    args = parser.parse_args()

    work_base = tempfile.mkdtemp(prefix="pelorus-docs-")
    env = dict(os.environ)
    for name in ("ORBInitRef", "OMNIORB_CONFIG", "PELORUS_MESSAGEBOX", "PELORUS_EVENTLOG",
                 "PELORUS_TRACE", "PELORUS_EXPLAIN"):
        env.pop(name, None)
    build = os.path.abspath(args.build)
    env.update({
        "DOC_SOURCE": os.path.abspath(args.source),
        "WORK": os.path.join(work_base, "work"),
        "HOME": os.path.join(work_base, "home"),
        "DOC_ETC": os.path.join(work_base, "etc"),
        "SIMULATOR": os.path.join(build, "providers/simulator/libpelorus_simulator.so"),
        "PELORUS_REGISTRY": os.path.join(work_base, "registry.db"),
        "PELORUS_SIMULATOR_FILES": os.path.join(work_base, "files"),
        "HOST_NAME": socket.gethostname(),
        "PATH": ":".join([os.path.join(build, "host")] +
                         [os.path.join(build, "tools", t)
                          for t in ("pelorusctl", "pelorus-reg", "pelorus-regsvr", "pelorus-sc")] +
                         [env.get("PATH", "/usr/bin:/bin")]),
    })
    text = script(args.document, args.section, SETUPS[args.setup], args.source)
    if args.print:
        print(text)
        return 0
    site, plant = NamingService(work_base), NamingService(work_base)
    env.update({"NS_PORT": str(site.port), "PLANT_PORT": str(plant.port)})
    for d in ("WORK", "HOME", "DOC_ETC"):
        os.makedirs(env[d])
    # The shipped configuration, as the package installs it, naming this test's naming service.
    shutil.copy(os.path.join(args.source, "etc/omniORB.cfg"), os.path.join(env["DOC_ETC"], "omniORB.cfg"))
    cfg = os.path.join(env["DOC_ETC"], "omniORB.cfg")
    with open(cfg) as f:
        shipped = f.read().replace("localhost:2809", "127.0.0.1:%d" % site.port)
    with open(cfg, "w") as f:
        f.write(shipped)
    code = 1
    try:
        result = subprocess.run(["bash", "-c", text], env=env, timeout=240, start_new_session=True)
        code = result.returncode
    except subprocess.TimeoutExpired:
        print("doc-test: the blocks did not end", file=sys.stderr)
        code = 1
    finally:
        site.stop()
        plant.stop()
        if code == 0:
            shutil.rmtree(work_base, ignore_errors=True)
        else:
            print("doc-test: %s failed; its scratch directory %s stays" % (args.document, work_base),
                  file=sys.stderr)
    return code


if __name__ == "__main__":
    sys.exit(main())
