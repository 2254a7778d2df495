"""Writes the administrators' guide as plain text, for GUIDE.txt in the release kit.

    python3 guide_text.py IN.md OUT.txt

The guide is kept in Markdown for the repository; an administrator reads it in Notepad, so the
marks come off: headings become underlined lines, `code`, **bold** and [links](...) become their
text, and a table becomes one indented paragraph per row. Indented blocks (commands, log lines)
stay as they are. Lines end in CRLF.
"""

import re
import sys
import textwrap

WIDTH = 100


def inline(text):
    text = re.sub(r"\[([^\]]+)\]\([^)]*\)", r"\1", text)
    text = re.sub(r"\*\*([^*]+)\*\*", r"\1", text)
    return re.sub(r"`([^`]+)`", r"\1", text)


def cells(line):
    return [inline(cell.strip()) for cell in line.strip().strip("|").split("|")]


def table(rows):
    """A header row and data rows: each data row as its first cell, then the others, each after
    its column's name."""
    header, body = rows[0], rows[1:]
    width = max(len(row[0]) for row in body)
    out = []
    for row in body:
        first = f"  {row[0]:<{width}}  "
        rest = [row[1]] + [f"{name}: {cell}" for name, cell in zip(header[2:], row[2:])]
        for i, part in enumerate(rest):
            lead = first if i == 0 else " " * len(first)
            out += textwrap.wrap(part, WIDTH, initial_indent=lead,
                                 subsequent_indent=" " * len(first))
    return out


def prose(lines):
    """A paragraph's lines with their marks taken off, marks that span a line break too."""
    return [line.rstrip() for line in inline("\n".join(lines)).split("\n")]


def convert(markdown):
    out = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line and not line.startswith(("|", "#", "    ")):
            paragraph = []
            while i < len(lines) and lines[i] and not lines[i].startswith(("|", "#", "    ")):
                paragraph.append(lines[i])
                i += 1
            out += prose(paragraph)
            continue
        if line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                if not re.fullmatch(r"\|[-|: ]+\|", lines[i].strip()):
                    rows.append(cells(lines[i]))
                i += 1
            out += table(rows)
            continue
        heading = re.match(r"(#+) (.*)", line)
        if heading:
            title = inline(heading.group(2))
            out += [title, ("=" if len(heading.group(1)) == 1 else "-") * len(title)]
        else:  # an indented block, or a blank line
            out.append(line)
        i += 1
    return "".join(line.rstrip() + "\r\n" for line in out)


def main(source, target):
    with open(source, encoding="utf-8") as f:
        text = convert(f.read())
    with open(target, "w", encoding="utf-8", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
