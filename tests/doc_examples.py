#!/usr/bin/python3
"""Runs the examples of the user documents and checks that they print what the documents show.

usage: doc_examples.py BUILD_DIR SCRATCH_DIR DOCUMENT...

The convention, for README.md, docs/reference.md and the manual pages:

* Where examples run. Each document gets a fresh copy of the demo's folder, SCRATCH/<doc>/demo-data,
  holding in1.dat, in2.dat, out.dat and out-frame1.png made exactly as ./demo makes them, with
  SCRATCH/<doc>/build a link to the build folder: `../build/gridrec` works as in the demo's
  folder, and bare `gridblend` and `gridrec` are found on PATH (the build folder, then /usr/bin,
  as after an install). The document's examples then run in order in one bash, so files and
  `cd`s of an earlier example are there for the later ones. Any other file an example uses must
  be made by an earlier example of the same document.
* What runs. In Markdown, a ```sh block is commands, a ```python block is a Python script, and an
  untagged ``` block whose first line starts with `$ ` is a transcript; other blocks are text.
  In a manual page, an .EX/.EE block is a transcript when its first line starts with `$ `, else
  commands. A command goes on over lines that end in `\\`, `|`, `&&` or `||`, and through a
  here-document; in a transcript its continuation lines start with `> `.
* Exit statuses. Every command must end with status 0, unless its line says `# exit status N`
  (then it must end with N) or the next command reads `$?` (`echo $?`, `status=$?`), which shows
  or handles the status itself.
* Output. Commands of a commands block may print anything. In a transcript, what a command
  writes to standard output and standard error must be the lines below it: trailing blanks do not
  count, a line `...` stands for any number of lines, `...` inside a line for any text (a path
  of the scratch folder, a timing), and a 16-digit hexadecimal number (a traceback's PC) for any
  other.
* Markers, on the line right before a block (`<!-- doctest: ... -->` in Markdown, `.\\" doctest:
  ...` in a manual page): `doctest: skip REASON` for an example that cannot run here (it is
  reported as skipped, with the reason), `doctest: text` for a block that only shows text.

Any failure names the document, the line of the command and the difference, and the scratch
folder is kept for a look; it is removed when every example passes.
"""

import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

DOCUMENT_TIMEOUT = 120  # seconds for all the examples of one document
MARKER = re.compile(r"doctest:\s*(skip|text)\b\s*(.*?)\s*(?:-->)?\s*$")
EXIT_NOTE = re.compile(r"#\s*exit status (\d+)\s*$")
PC = re.compile(r"\b[0-9A-F]{16}\b")


HEREDOC = re.compile(r"(?<!<)<<-?\s*['\"]?(\w+)['\"]?")  # not a here-string, <<<


def exit_note(command):
    """The status a `# exit status N` note on a command's last line asks for; 0 without one."""
    note = EXIT_NOTE.search(command.splitlines()[-1])
    return int(note.group(1)) if note else 0


class Example:
    def __init__(self, doc, line, kind, text, expected=None, skip=None):
        self.doc, self.line, self.kind, self.text = doc, line, kind, text
        self.expected, self.skip = expected, skip
        self.want_status = exit_note(text) if kind in ("sh", "transcript") else 0


def roff_text(line):
    """The text a line of an .EX block shows, roff escapes undone."""
    for escape, text in (("\\(aq", "'"), ("\\(dq", '"'), ("\\(ti", "~"), ("\\(ha", "^"),
                         ("\\(mu", "\u00d7"), ("\\-", "-"), ("\\&", ""), ("\\fB", ""),
                         ("\\fI", ""), ("\\fR", ""), ("\\fP", ""), ("\\e", "\\")):
        line = line.replace(escape, text)
    return line


def split_commands(lines, first_line):
    """Groups lines into shell commands; yields (line number, command text)."""
    command, start, heredoc = [], None, None
    for number, line in enumerate(lines, first_line):
        if not command and (not line.strip() or line.lstrip().startswith("#")):
            continue
        if not command:
            start = number
        command.append(line)
        if heredoc:
            if line.strip() == heredoc:
                heredoc = None
            else:
                continue
        else:
            opened = HEREDOC.search(line)
            if opened:
                heredoc = opened.group(1)
                continue
        code = re.sub(r"\s+#.*$", "", line).rstrip()
        if code.endswith(("\\", "|", "&&", "||")):
            continue
        yield start, "\n".join(command)
        command = []
    if command:
        yield start, "\n".join(command)


def transcript(doc, lines, first_line):
    """Splits a transcript into commands and the output lines below each."""
    examples = []
    for number, line in enumerate(lines, first_line):
        if line.startswith("$ "):
            examples.append(Example(doc, number, "transcript", line[2:], []))
        elif line.startswith("> ") and examples and not examples[-1].expected:
            examples[-1].text += "\n" + line[2:]
            examples[-1].want_status = exit_note(examples[-1].text)
        else:
            examples[-1].expected.append(line)
    return examples


def block_examples(doc, kind, lines, first_line, marker):
    if marker and marker[0] == "text":
        return []
    if marker and marker[0] == "skip":
        if not marker[1]:
            sys.exit(f"{doc}:{first_line}: 'doctest: skip' needs a reason")
        return [Example(doc, first_line, "skipped", "\n".join(lines), skip=marker[1])]
    if kind == "sh":
        return [Example(doc, n, "sh", text) for n, text in split_commands(lines, first_line)]
    if kind == "python":
        return [Example(doc, first_line, "python", "\n".join(lines))]
    if kind == "" and lines and lines[0].startswith("$ "):
        return transcript(doc, lines, first_line)
    return []


def read_marker(doc, number, line):
    """The marker a line holds, if any; a line that names doctest in any other way is an error."""
    if "doctest:" not in line:
        return None
    found = MARKER.search(line)
    if not found:
        sys.exit(f"{doc}:{number}: not a doctest marker (doctest: skip REASON, or doctest: text)")
    return found.group(1), found.group(2)


def markdown_examples(doc, text):
    examples, lines, i, marker = [], text.splitlines(), 0, None
    while i < len(lines):
        line = lines[i]
        found = read_marker(doc, i + 1, line) if line.startswith("<!--") else None
        if found:
            marker = found
        elif line.startswith("```"):
            kind = line[3:].strip()
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            examples += block_examples(doc, kind, lines[i + 1:end], i + 2, marker)
            i, marker = end, None
        elif line.strip():
            marker = None
        i += 1
    return examples


def man_examples(doc, text):
    examples, lines, i, marker = [], text.splitlines(), 0, None
    while i < len(lines):
        line = lines[i]
        found = read_marker(doc, i + 1, line) if line.startswith('.\\"') else None
        if found:
            marker = found
        elif line.startswith(".EX"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith(".EE"):
                end += 1
            body = [roff_text(l) for l in lines[i + 1:end]]
            kind = "" if body and body[0].startswith("$ ") else "sh"
            examples += block_examples(doc, kind, body, i + 2, marker)
            i, marker = end, None
        elif not line.startswith((".PP", ".IP", ".RS", ".RE")):
            marker = None
        i += 1
    return examples


def shell_script(examples, outputs):
    """One bash script for a document: each example's output and status go to files."""
    script = ["__ret() { return \"$1\"; }"]
    for index, example in enumerate(examples):
        if example.kind == "skipped":
            continue
        base = os.path.join(outputs, str(index))
        if example.kind == "python":
            with open(base + ".py", "w") as f:
                f.write(example.text + "\n")
            command = f"python3 {base}.py"
        else:
            command = example.text
        script.append(f"{{ {command}\n}} >{base}.out 2>&1 </dev/null")
        script.append(f"__s=$?; echo $__s >{base}.status; __ret $__s")
    return "\n".join(script) + "\n"


def pattern(expected):
    """A regular expression for the expected lines of a transcript."""
    parts = []
    for line in expected:
        line = PC.sub("0" * 16, line.rstrip())
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*".join(re.escape(p) for p in line.split("...")) + r"\n")
    return re.compile("".join(parts))


def normalized(output):
    lines = [PC.sub("0" * 16, l.rstrip()) for l in output.splitlines()]
    return "".join(l + "\n" for l in lines)


def shown(output, limit=40):
    """The output of a failed command, its first lines when it is long."""
    lines = output.splitlines()
    if len(lines) > limit:
        lines = lines[:limit] + [f"... ({len(lines) - limit} more lines)"]
    return "".join(l + "\n" for l in lines)


def make_demo_data(build, folder):
    os.makedirs(folder)
    gridrec, gridblend = os.path.join(build, "gridrec"), os.path.join(build, "gridblend")
    for seed in ("1", "2"):
        subprocess.run([gridrec, "make", f"in{seed}.dat", "--seed", seed], cwd=folder, check=True,
                       timeout=60)
    env = dict(os.environ, FORT1="in1.dat", FORT2="in2.dat", FORT3="out.dat")
    subprocess.run([gridblend], input=b"0.75 0.25\n", cwd=folder, env=env, check=True, timeout=60)
    subprocess.run([gridrec, "png", "out.dat", "--frame", "1", "out-frame1.png"], cwd=folder,
                   check=True, timeout=60, stdout=subprocess.DEVNULL)


def run_document(path, examples, build, scratch, template):
    name = os.path.basename(path).replace(".", "_")
    root = os.path.join(scratch, name)
    demo, outputs = os.path.join(root, "demo-data"), os.path.join(root, "outputs")
    shutil.copytree(template, demo)
    os.symlink(build, os.path.join(root, "build"))
    os.makedirs(outputs)
    with open(os.path.join(outputs, "script.sh"), "w") as f:
        f.write(shell_script(examples, outputs))
    env = dict(os.environ, PATH=f"{build}:/usr/bin:/bin:" + os.environ.get("PATH", ""),
               LANG="C.UTF-8", LC_ALL="C.UTF-8", HOME=root, TZ="UTC")
    # The examples show the programs as a plain environment leaves them.
    for variable in list(env):
        if variable.startswith(("FORT", "FOR_", "F_UFMTENDIAN", "TBK_", "NLSPATH")) or \
                variable in ("plover_dump_flag", "kestrel_dump_flag"):
            del env[variable]
    started = time.monotonic()
    process = subprocess.Popen(["bash", os.path.join(outputs, "script.sh")], cwd=demo, env=env,
                               stdin=subprocess.DEVNULL, start_new_session=True)
    timed_out = False
    try:
        process.wait(timeout=DOCUMENT_TIMEOUT)
    except subprocess.TimeoutExpired:
        timed_out = True
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    failures, skipped, ran = [], [], 0
    for index, example in enumerate(examples):
        where = f"{path}:{example.line}"
        if example.kind == "skipped":
            skipped.append(f"{where}: skipped: {example.skip}")
            continue
        base = os.path.join(outputs, str(index))
        output = open(base + ".out", errors="replace").read() if os.path.exists(base + ".out") else ""
        if not os.path.exists(base + ".status"):
            reason = f"did not finish within {DOCUMENT_TIMEOUT} s" if timed_out else "never ran"
            failures.append(f"{where}: {reason}:\n    {example.text}\n{shown(output)}")
            if timed_out:
                break
            continue
        ran += 1
        status = int(open(base + ".status").read())
        following = examples[index + 1].text if index + 1 < len(examples) else ""
        if status != example.want_status and not (status and "$?" in following):
            failures.append(f"{where}: exit status {status}, the document expects "
                            f"{example.want_status}:\n    {example.text}\n{shown(output)}")
        elif example.kind == "transcript" and not pattern(example.expected).fullmatch(normalized(output)):
            diff = difflib.unified_diff([l.rstrip() for l in example.expected],
                                        [l.rstrip() for l in output.splitlines()],
                                        "document", "printed", lineterm="")
            failures.append(f"{where}: the output differs from the document's:\n    $ {example.text}\n"
                            + "\n".join(diff) + "\n")
    return ran, skipped, failures, time.monotonic() - started


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__.splitlines()[2])
    build, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.path.exists(scratch):
        shutil.rmtree(scratch)
    template = os.path.join(scratch, "template")
    make_demo_data(build, template)
    all_failures = []
    for path in sys.argv[3:]:
        text = open(path).read()
        examples = (man_examples if re.search(r"\.\d$", path) else markdown_examples)(path, text)
        if not examples:
            all_failures.append(f"{path}: no examples found: is the document's convention broken?")
            continue
        ran, skipped, failures, seconds = run_document(path, examples, build, scratch, template)
        print(f"{path}: {ran} examples ran, {len(failures)} failed, {len(skipped)} skipped "
              f"({seconds:.1f} s)")
        for line in skipped:
            print("  " + line)
        all_failures += failures
    if all_failures:
        print("\n".join(["", "FAILED:"] + all_failures))
        print(f"scratch folder kept: {scratch}")
        return 1
    shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main())
