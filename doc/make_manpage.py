#!/usr/bin/env python3
"""Makes ostrell's manual page from the --help text (src/usage.txt), the environment table
of README.md and the page's own template (doc/ostrell.1.in).

usage.txt is read in its three parts: the synopsis ("Usage:" and its indented lines, a line
more indented than "ostrell" continuing the one before), the entries (a term, two or more
spaces, its description, continued on lines indented to the description), and the closing
paragraphs ("Exit status: ..."; the line that points to this page is left out)."""

import argparse
import re
import sys


def roff(text):
    """Text as roff prints it: backslashes and minus signs escaped, no line starting with a
    control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text.startswith((".", "'")) else text


def words(text):
    """A term in bold, its upper-case placeholders (NAME, N, FILE...) in italics, brackets and
    bars as they are."""
    out = []
    for word in text.split(" "):
        match = re.fullmatch(r"(\[?)(.*?)(\]?(?:\.\.\.)?\]?)", word)
        before, bare, after = match.groups()
        if not bare or bare == "|":
            out.append(word)
        elif re.fullmatch(r"[A-Z][A-Z_]*", bare):
            out.append(f"{before}\\fI{roff(bare)}\\fR{after}")
        else:
            out.append(f"{before}\\fB{roff(bare)}\\fR{after}")
    return " ".join(out)


def parse_usage(text):
    lines = text.rstrip("\n").split("\n")
    if not lines or lines[0] != "Usage:":
        sys.exit("make_manpage: usage.txt does not start with 'Usage:'")
    synopsis, entries, closing = [], [], []
    at = 1
    while at < len(lines) and lines[at].strip():
        line = lines[at]
        if line.startswith("  ostrell"):
            # "ostrell ...   what it does": the second column is the menu's description.
            synopsis.append(re.split(r"\s{3,}", line.strip())[0])
        else:
            synopsis[-1] += " " + line.strip()
        at += 1
    while at < len(lines) and not lines[at].strip():
        at += 1
    while at < len(lines) and lines[at].startswith("  "):
        line = lines[at]
        if line[2] != " ":
            term, _, description = line.strip().partition("  ")
            entries.append([term.strip(), description.strip()])
        else:
            entries[-1][1] += " " + line.strip()
        at += 1
    paragraph = []
    for line in lines[at:] + [""]:
        if line.startswith("Environment") and paragraph:
            closing.append(" ".join(paragraph))
            paragraph = []
        if line.strip():
            paragraph.append(line.strip())
        elif paragraph:
            closing.append(" ".join(paragraph))
            paragraph = []
    if not synopsis or not entries:
        sys.exit("make_manpage: usage.txt has no synopsis or no entries")
    return synopsis, entries, closing


def parse_environment(readme):
    """The rows of the table under "## Environment": name(s), meaning, default."""
    section = readme.split("\n## Environment\n", 1)
    if len(section) != 2:
        sys.exit("make_manpage: README.md has no '## Environment' section")
    rows = []
    for line in section[1].split("\n## ", 1)[0].split("\n"):
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if len(cells) != 3 or cells[0] in ("Variable",) or set(cells[0]) <= set("-: "):
            continue
        rows.append(cells)
    if not rows:
        sys.exit("make_manpage: README.md's environment table is empty")
    return rows


def markdown(text):
    """A table cell's text: `code` in bold."""
    parts = text.split("`")
    return "".join("\\fB" + roff(part) + "\\fR" if i % 2 else roff(part) for i, part in enumerate(parts))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    for option in ("usage", "readme", "template", "version", "output"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    with open(args.usage, encoding="utf-8") as f:
        synopsis, entries, closing = parse_usage(f.read())
    with open(args.readme, encoding="utf-8") as f:
        environment = parse_environment(f.read())
    with open(args.template, encoding="utf-8") as f:
        page = f.read()

    sections = {
        "@SYNOPSIS@": "\n.br\n".join(words(line) for line in synopsis),
        "@COMMANDS@": "\n".join(f".TP\n{words(term)}\n{roff(text)}" for term, text in entries),
        "@EXIT_STATUS@": "\n.PP\n".join(
            roff(p[len("Exit status: "):] if p.startswith("Exit status: ") else p)
            for p in closing if not p.startswith("Environment")),
        "@ENVIRONMENT@": "\n".join(
            f".TP\n{markdown(name)}\n{markdown(meaning)}" + (f" (default: {markdown(default)})" if default else "")
            for name, meaning, default in environment),
        "@VERSION@": roff(args.version),
    }
    for key, value in sections.items():
        if key not in page:
            sys.exit(f"make_manpage: the template has no {key}")
        page = page.replace(key, value)
    with open(args.output, "w", encoding="utf-8") as f:
        f.write(page)


if __name__ == "__main__":
    main()
