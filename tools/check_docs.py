#!/usr/bin/python3
"""Checks that the documentation cannot drift from the tree.

- Every relative link in README.md and doc/*.md leads to a file of the
  repository, and a link with a #fragment to a heading of that file (the
  fragment as GitHub makes it from the heading's text).
- The README's quick start shows the commands CI runs: its test command is
  `.ci/linux`'s with the `default` preset where CI uses `ci`, and the sample
  it converts exists.
- Every commit doc/benchmarks.md cites is one of HEAD's history (where the
  checkout has its history).
- With --bench-dir, the benchmark textures are the ones bench/textures.sha256
  lists.

Exits 1 with one line per fault, 0 when all holds.
"""

import argparse
import hashlib
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")


def anchors(markdown: Path) -> set:
    """GitHub's anchors for the headings of a Markdown file."""
    found, seen = set(), {}
    in_code = False
    for line in markdown.read_text(encoding="utf-8").splitlines():
        if line.startswith("```"):
            in_code = not in_code
        if in_code or not line.startswith("#"):
            continue
        text = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", text).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def check_links(faults: list) -> None:
    for markdown in [ROOT / "README.md", *sorted((ROOT / "doc").glob("*.md"))]:
        for match in LINK.finditer(markdown.read_text(encoding="utf-8")):
            target = match.group(1) or match.group(2)
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, fragment = target.partition("#")
            file = (markdown.parent / path).resolve() if path else markdown
            where = f"{markdown.relative_to(ROOT)}: link {target}"
            if not file.exists():
                faults.append(f"{where}: no such file")
            elif fragment and file.suffix == ".md" and fragment not in anchors(file):
                faults.append(f"{where}: no such heading")


def check_quick_start(faults: list) -> None:
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    section = readme.split("## Quick start", 1)[-1].split("\n## ", 1)[0]
    blocks = re.findall(r"```sh\n(.*?)```", section, re.S)
    commands = [line for block in blocks for line in block.splitlines()
                if line.strip() and not line.startswith("#")]
    if len(commands) != 2:
        faults.append(f"README.md: the quick start shows {len(commands)} commands, not 2")
        return
    build, test = commands
    ci = (ROOT / ".ci" / "linux").read_text(encoding="utf-8")
    ci_test = next((line for line in ci.splitlines() if line.startswith("cmake --preset")), "")
    if not test.startswith("tools/bootstrap && ") or \
            test.removeprefix("tools/bootstrap && ").replace("default", "ci") != ci_test:
        faults.append(f"README.md: the test command is not .ci/linux's: {test!r} against {ci_test!r}")
    sample = build.rsplit(" ", 1)[-1]
    if not (ROOT / sample).is_file():
        faults.append(f"README.md: the quick start converts {sample}, which does not exist")
    if "build/Surfex/surfex" not in build or not build.startswith(test.split(" && ctest")[0]):
        faults.append("README.md: the build command does not build what the test command builds")


def check_cited_commits(faults: list) -> None:
    def git(*args):
        return subprocess.run(["git", "-C", str(ROOT), *args], capture_output=True, text=True)
    if git("rev-parse", "--is-shallow-repository").stdout.strip() != "false":
        print("check_docs: no whole history here: cited commits not checked")
        return
    text = (ROOT / "doc" / "benchmarks.md").read_text(encoding="utf-8")
    # Hashes of files are abbreviated with "..." and are no commits.
    text = re.sub(r"[0-9a-f]+(\.\.\.|…)[0-9a-f]+", "", text)
    for commit in sorted(set(re.findall(r"(?<![0-9a-zA-Z.])[0-9a-f]{7,40}(?![0-9a-zA-Z])", text))):
        if not re.search(r"[a-f]", commit) or not re.search(r"[0-9]", commit):
            continue  # a number or a word, not a commit
        if git("merge-base", "--is-ancestor", commit, "HEAD").returncode != 0:
            faults.append(f"doc/benchmarks.md: commit {commit} is not in HEAD's history")


def check_textures(bench_dir: Path, faults: list) -> None:
    for line in (ROOT / "bench" / "textures.sha256").read_text(encoding="utf-8").splitlines():
        digest, name = line.split(maxsplit=1)
        file = bench_dir / name
        if not file.is_file():
            faults.append(f"bench/textures.sha256: {name} is missing from {bench_dir}")
        elif hashlib.sha256(file.read_bytes()).hexdigest() != digest:
            faults.append(f"bench/textures.sha256: {name} in {bench_dir} has other bytes")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench-dir", type=Path)
    args = parser.parse_args()
    faults: list = []
    check_links(faults)
    check_quick_start(faults)
    check_cited_commits(faults)
    if args.bench_dir:
        check_textures(args.bench_dir, faults)
    for fault in faults:
        print(f"check_docs: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
