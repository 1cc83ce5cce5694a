#!/usr/bin/env python3
"""Prints scripts/test-on-kernels.sh's table: each selected test's result on each kernel, a summary
line per kernel, and the skips' reasons. Exits 1 if any test failed or did not run, or a run did not
finish.

Arguments: the selection (ctest --show-only=json-v1), then one LABEL=FOLDER per kernel, where FOLDER
holds a run's files: tests.log (ctest -V), status, seconds and, for a guest that never finished,
unfinished. Also writes FOLDER/kernel-programs.log, the lines of each test's output in which libbpf or
the verifier speak, so that what a kernel refused can be read without the whole log.
"""

import json
import re
import sys
from pathlib import Path

# ctest -V starts a test with "Start 12: Suite.Name", prefixes each line it prints with its number,
# and closes it with "12/40 Test #12: Suite.Name .......***Failed    3.21 sec", where a long name
# may be cut short. A parameterised test's name ends in a comment: "Suite.Name/0  # GetParam() = 1".
OUTPUT_LINE = re.compile(r"^(\d+): ?(.*)$")
STARTED = re.compile(r"^\s+Start\s+(\d+): (.+)$")
ENDED = re.compile(r"^\s*\d+/\d+ Test\s+#(\d+): .*?\.{3,}\s*(.*?)\s+[\d.]+ sec$")
NAME_COMMENT = re.compile(r"\s+#.*$")
# gtest's "file:line: Skipped", the reason on the lines after it.
SKIPPED_AT = re.compile(r"^\S+:\d+: Skipped$")
# What libbpf and the kernel's verifier say, and how the project's loaders pass it on.
KERNEL_PROGRAM_WORDS = re.compile(
    r"libbpf|verifier|BPF|bpf_|skeleton|unbounded|invalid|\(-22\)|\(-13\)|-EINVAL|-EACCES|"
    r"Permission denied|Invalid argument|R\d+ |processed \d+ insns|kfunc|BTF"
)

REASON_WIDTH = 160


def shorten(text: str, width: int) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 1] + "…"


def read(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except FileNotFoundError:
        return ""


class Run:
    def __init__(self, label: str, folder: Path):
        self.label = label
        self.folder = folder
        self.results: dict[str, str] = {}  # test -> passed / skipped / FAILED (…)
        self.skipReasons: dict[str, str] = {}
        self.outputs: dict[str, list[str]] = {}
        self.unfinished = read(folder / "unfinished").strip()
        self.seconds = read(folder / "seconds").strip()
        self.status = read(folder / "status").strip()
        self._parse(read(folder / "tests.log"))

    def _parse(self, log: str) -> None:
        names: dict[str, str] = {}
        lines: dict[str, list[str]] = {}
        for line in log.splitlines():
            if started := STARTED.match(line):
                names[started.group(1)] = started.group(2)
            elif ended := ENDED.match(line):
                number, status = ended.groups()
                if number in names:
                    self.results[names[number]] = self._result(status)
            elif output := OUTPUT_LINE.match(line):
                lines.setdefault(output.group(1), []).append(output.group(2))
        for number, output in lines.items():
            name = names.get(number)
            if name is None:
                continue
            self.outputs[name] = output
            if self.results.get(name) == "skipped":
                self.skipReasons[name] = self._skipReason(output)

    @staticmethod
    def _result(status: str) -> str:
        status = status.strip("*").strip()
        if status == "Passed":
            return "passed"
        if status.startswith("Skipped") or status.startswith("Not Run"):
            return "skipped"
        return "FAILED" if status == "Failed" else f"FAILED ({status.lower()})"

    @staticmethod
    def _skipReason(output: list[str]) -> str:
        for index, line in enumerate(output):
            if SKIPPED_AT.match(line):
                reason = output[index + 1] if index + 1 < len(output) else ""
                return "" if reason.startswith("[  SKIPPED ]") else reason
        return ""

    def writeKernelProgramLines(self) -> Path:
        path = self.folder / "kernel-programs.log"
        with path.open("w") as out:
            for name, output in self.outputs.items():
                said = [line for line in output if KERNEL_PROGRAM_WORDS.search(line)]
                if said:
                    out.write(f"== {name}: {self.results.get(name, 'did not end')}\n")
                    out.writelines(line + "\n" for line in said)
        return path


def main() -> int:
    selection = json.loads(Path(sys.argv[1]).read_text())
    selected = [test["name"] for test in selection["tests"]]
    runs = []
    for argument in sys.argv[2:]:
        label, _, folder = argument.partition("=")
        runs.append(Run(label, Path(folder)))

    names = selected + sorted({name for run in runs for name in run.results} - set(selected))
    reasons: dict[str, int] = {}  # shortened reason -> its footnote number

    def cell(run: Run, name: str) -> str:
        result = run.results.get(name)
        if result is None:
            return "not run"
        if result == "skipped":
            reason = shorten(run.skipReasons.get(name, ""), REASON_WIDTH) or "no reason given"
            number = reasons.setdefault(reason, len(reasons) + 1)
            return f"skipped [{number}]"
        return result

    rows = [[NAME_COMMENT.sub("", name)] + [cell(run, name) for run in runs] for name in names]
    header = ["test"] + [run.label for run in runs]
    widths = [max(len(row[column]) for row in rows + [header]) for column in range(len(header))]
    for row in [header] + rows:
        print("  ".join(text.ljust(width) for text, width in zip(row, widths)).rstrip())
    print()

    failed = False
    for column, run in enumerate(runs, start=1):
        counts = {"passed": 0, "skipped": 0, "failed": 0, "not run": 0}
        for row in rows:
            result = row[column]
            key = "failed" if result.startswith("FAILED") else result.split(" [")[0]
            counts[key] += 1
        summary = f"{run.label}: {counts['passed']} passed, {counts['skipped']} skipped, {counts['failed']} failed"
        if counts["not run"]:
            summary += f", {counts['not run']} not run"
        notes = []
        if run.seconds:
            notes.append(f"{run.seconds} s")
        if run.unfinished:
            notes.append(f"guest {run.unfinished}")
        elif run.status not in ("", "0") and not counts["failed"]:
            notes.append(f"ctest exited {run.status}: see {run.folder / 'tests.log'}")
        if notes:
            summary += f" ({'; '.join(notes)})"
        print(summary)
        failed |= bool(counts["failed"] or counts["not run"] or run.unfinished)
        failed |= run.status not in ("", "0") and not run.unfinished

    if reasons:
        print("\nskipped because:")
        for reason, number in reasons.items():
            print(f"  [{number}] {reason}")
    print("\nlogs (each test's whole output in tests.log, libbpf's and the verifier's lines in kernel-programs.log):")
    for run in runs:
        print(f"  {run.label}: {run.writeKernelProgramLines().parent}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
