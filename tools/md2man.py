#!/usr/bin/env python3
"""Writes a man page from a Markdown page, so that the two never differ.

    md2man.py --name xfr --section 1 --summary "..." --version "XFR32 3.2.0" in.md out.1

It reads the subset the project's pages use: the title (#), sections (##)
and subsections (###), paragraphs, lists (- and 1.), tables of two or more
columns (each row becomes a tagged paragraph: the first cell is the tag),
fenced code blocks, and inline `code`, **bold**, *italic* and [links](...),
whose text stays and whose target goes.
"""
import argparse
import re
import sys


def escape(text):
    """Roff text: backslashes and minus signs escaped, so that options copy right."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def inline(text):
    """Markdown inline markup to roff fonts, the rest escaped."""
    out = []
    pattern = re.compile(r"`([^`]*)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]+)\]\([^)]*\)")
    at = 0
    for match in pattern.finditer(text):
        out.append(escape(text[at:match.start()]))
        code, bold, italic, link = match.groups()
        if code is not None:
            out.append("\\fB" + escape(code) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + inline(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + inline(italic) + "\\fR")
        else:
            out.append(inline(link))
        at = match.end()
    out.append(escape(text[at:]))
    return "".join(out)


def line(text):
    """A text line that roff must not take for a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def cells(row):
    row = row.strip()
    if row.startswith("|"):
        row = row[1:]
    if row.endswith("|"):
        row = row[:-1]
    # A "|" inside `code` belongs to the cell.
    parts, current, in_code = [], "", False
    for char in row:
        if char == "`":
            in_code = not in_code
        if char == "|" and not in_code:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    return parts


def convert(markdown, name, section, summary, version):
    out = ['.TH %s %s "" "%s" "User Commands"' % (name.upper(), section, version),
           ".nh", ".ad l",  # no hyphens in URLs and options, no stretched blanks
           ".SH NAME", "%s \\- %s" % (name, escape(summary))]
    lines = markdown.splitlines()
    i = 0
    paragraph = []

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(line(inline(" ".join(paragraph))))
            paragraph.clear()

    while i < len(lines):
        text = lines[i]
        stripped = text.strip()
        if stripped.startswith("```"):
            flush()
            out += [".PP", ".RS 4", ".nf"]
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(line(escape(lines[i])))
                i += 1
            out += [".fi", ".RE"]
        elif stripped.startswith("# "):
            flush()  # the title: the page's name stands in NAME
            out.append(".SH DESCRIPTION")
        elif stripped.startswith("## "):
            flush()
            out.append(".SH " + inline(stripped[3:].upper()))
        elif stripped.startswith("### "):
            flush()
            out.append(".SS " + inline(stripped[4:]))
        elif stripped.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            i -= 1
            for row in rows[2:]:  # past the head and its rule
                out.append(".TP")
                out.append(line(inline(row[0]) if row[0] else "\\&"))
                out.append(line(inline("; ".join(cell for cell in row[1:] if cell))))
        elif re.match(r"^(- |\d+\. )", stripped):
            flush()
            number = re.match(r"^(\d+)\. ", stripped)
            item = [stripped[number.end():] if number else stripped[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            i -= 1
            out.append('.IP "%s" 4' % (number.group(1) + "." if number else "\\(bu"))
            out.append(line(inline(" ".join(item))))
        elif not stripped:
            flush()
        else:
            paragraph.append(stripped)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--name", required=True)
    parser.add_argument("--section", default="1")
    parser.add_argument("--summary", required=True)
    parser.add_argument("--version", default="")
    parser.add_argument("input")
    parser.add_argument("output")
    arguments = parser.parse_args()
    with open(arguments.input, encoding="utf-8") as source:
        page = convert(source.read(), arguments.name, arguments.section, arguments.summary, arguments.version)
    with open(arguments.output, "w", encoding="utf-8") as target:
        target.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
