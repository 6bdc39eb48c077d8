#!/usr/bin/env python3
"""Turns the task definition template into NSIS lines that write it.

gen_task_nsh.py TEMPLATE OUT.nsh

The installer writes the XML in UTF-16 with a byte-order mark, as the task
scheduler's own exports are, after the file handle in $0 was opened; each
@INSTDIR@ becomes the variable $SvInstDirXml (the folder, XML-escaped by the
installer). The template's comments are for its readers and are left out.
"""
import re
import sys

template, out = sys.argv[1], sys.argv[2]
with open(template, encoding="utf-8") as f:
    text = f.read()
text = re.sub(r"<!--.*?-->\n?", "", text, flags=re.S)
if "`" in text:
    sys.exit(f"{template}: a backquote cannot be written by the generated NSIS lines")
if "@INSTDIR@" not in text:
    sys.exit(f"{template}: no @INSTDIR@ placeholder")
lines = ["; Generated from " + template + " by gen_task_nsh.py: do not edit."]
first = True
for line in text.splitlines():
    nsis = line.replace("$", "$$").replace("@INSTDIR@", "$SvInstDirXml")
    bom = " /BOM" if first else ""
    lines.append(f"FileWriteUTF16LE{bom} $0 `{nsis}$\\r$\\n`")
    first = False
with open(out, "w", encoding="utf-8") as f:
    f.write("\n".join(lines) + "\n")
