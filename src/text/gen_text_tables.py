#!/usr/bin/env python3
"""Writes the text helpers' Unicode tables (a C++ include file) from the
Unicode Character Database files in a folder (Debian: /usr/share/unicode).

    gen_text_tables.py UNICODE_DIR OUTPUT

What the tables hold, per code point: White_Space; the decimal digit value of
general category Nd; the full upper and lower case mappings of the root
locale (UnicodeData's simple mappings, overridden by SpecialCasing's
unconditional ones) and the one language-free conditional mapping, Final_Sigma,
with the Cased and Case_Ignorable properties its context needs.

Layout: a two-stage table. Code points are cut into blocks of 2**shift; stage 1
maps a block number to a distinct block of stage 2, whose entries index the
distinct property records. Case mappings are stored as a delta from the code
point, or, when one character becomes several, as an index into a list of
UTF-8 strings. The shift is the one giving the smallest tables.
"""
import os
import re
import sys

MAX_CP = 0x10FFFF
FILES = ("UnicodeData.txt", "SpecialCasing.txt", "PropList.txt", "DerivedCoreProperties.txt")

# Flag bits of a property record; the C++ side reads them by these names.
FLAGS = {"kWhiteSpace": 1, "kCased": 2, "kCaseIgnorable": 4,
         "kUpperSpecial": 8, "kLowerSpecial": 16, "kFinalSigma": 32}


def fail(message):
    sys.stderr.write("gen_text_tables.py: %s\n" % message)
    sys.exit(1)


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def version_of(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"#\s*\w+-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        fail("%s has no version line" % path)
    return m.group(1)


def code_range(field):
    if ".." in field:
        lo, hi = field.split("..")
        return int(lo, 16), int(hi, 16)
    return int(field, 16), int(field, 16)


def binary_property(path, names):
    """{name: set of code points} for the named properties of a property file."""
    found = {name: set() for name in names}
    for fields in data_lines(path):
        if fields[1] in found:
            lo, hi = code_range(fields[0])
            found[fields[1]].update(range(lo, hi + 1))
    for name, cps in found.items():
        if not cps:
            fail("%s holds no %s" % (path, name))
    return found


def code_points(field):
    return [int(x, 16) for x in field.split()]


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_text_tables.py UNICODE_DIR OUTPUT")
    folder, output = sys.argv[1], sys.argv[2]
    for name in FILES:
        if not os.path.isfile(os.path.join(folder, name)):
            fail("%s not found in %s (Debian package unicode-data)" % (name, folder))
    path = {name: os.path.join(folder, name) for name in FILES}
    versions = {version_of(path[name]) for name in FILES[1:]}
    if len(versions) != 1:
        fail("the Unicode files in %s are of different versions: %s" % (folder, sorted(versions)))
    version = versions.pop()

    # UnicodeData: digits and simple case mappings. Ranges (<..., First> / <..., Last>)
    # have neither, so only their single lines matter here.
    digit = {}
    upper = {}   # code point -> list of code points
    lower = {}
    for f in data_lines(path["UnicodeData.txt"]):
        cp = int(f[0], 16)
        if f[2] == "Nd":
            if not f[6]:
                fail("U+%04X is Nd without a decimal value" % cp)
            digit[cp] = int(f[6])
        if f[12]:
            upper[cp] = [int(f[12], 16)]
        if f[13]:
            lower[cp] = [int(f[13], 16)]

    # SpecialCasing: code; lower; title; upper; [conditions;]
    final_sigma = {}
    for f in data_lines(path["SpecialCasing.txt"]):
        cp = int(f[0], 16)
        conditions = f[4].split() if len(f) > 4 and f[4] else []
        if not conditions:
            lower[cp] = code_points(f[1])
            upper[cp] = code_points(f[3])
        elif re.fullmatch(r"[a-z]{2,3}(_[A-Za-z]+)?", conditions[0]):
            continue  # a language's rule: the root locale has none
        elif conditions == ["Final_Sigma"]:
            if code_points(f[3]) != upper.get(cp, [cp]):
                fail("U+%04X: Final_Sigma changing the upper case is not handled" % cp)
            final_sigma[cp] = code_points(f[1])
        else:
            fail("U+%04X: condition %s is not handled" % (cp, " ".join(conditions)))

    white = binary_property(path["PropList.txt"], ["White_Space"])["White_Space"]
    core = binary_property(path["DerivedCoreProperties.txt"], ["Cased", "Case_Ignorable"])

    specials = []        # UTF-8 strings of the multi-character mappings
    special_index = {}

    def special(cps):
        text = "".join(chr(c) for c in cps).encode("utf-8")
        if text not in special_index:
            special_index[text] = len(specials)
            specials.append(text)
        return special_index[text]

    def mapping(cp, table, flag):
        m = table.get(cp, [cp])
        if len(m) == 1:
            return m[0] - cp, 0
        return special(m), flag

    records = [(0, 0, -1, 0)]
    record_index = {records[0]: 0}
    interesting = set(digit) | set(upper) | set(lower) | white | core["Cased"] | core["Case_Ignorable"]
    limit = max(interesting) + 1
    index_of = [0] * limit
    for cp in sorted(interesting):
        up, up_flag = mapping(cp, upper, FLAGS["kUpperSpecial"])
        low, low_flag = mapping(cp, lower, FLAGS["kLowerSpecial"])
        flags = up_flag | low_flag
        flags |= FLAGS["kWhiteSpace"] if cp in white else 0
        flags |= FLAGS["kCased"] if cp in core["Cased"] else 0
        flags |= FLAGS["kCaseIgnorable"] if cp in core["Case_Ignorable"] else 0
        flags |= FLAGS["kFinalSigma"] if cp in final_sigma else 0
        rec = (up, low, digit.get(cp, -1), flags)
        if rec not in record_index:
            record_index[rec] = len(records)
            records.append(rec)
        index_of[cp] = record_index[rec]
    sigma_lower = [(cp, special(m) if len(m) > 1 else None, m[0]) for cp, m in sorted(final_sigma.items())]

    stage2_type, stage2_size = ("std::uint8_t", 1) if len(records) <= 256 else ("std::uint16_t", 2)
    best = None
    for shift in range(4, 11):
        size = 1 << shift
        padded = index_of + [0] * (-len(index_of) % size)
        blocks, stage1, block_index = [], [], {}
        for start in range(0, len(padded), size):
            block = tuple(padded[start:start + size])
            if block not in block_index:
                block_index[block] = len(blocks)
                blocks.append(block)
            stage1.append(block_index[block])
        if len(blocks) > 65536:
            continue
        stage1_size = 1 if len(blocks) <= 256 else 2
        total = stage1_size * len(stage1) + stage2_size * size * len(blocks)
        if best is None or total < best[0]:
            best = (total, shift, stage1, blocks, stage1_size)
    total, shift, stage1, blocks, stage1_size = best
    stage1_type = "std::uint8_t" if stage1_size == 1 else "std::uint16_t"
    stage2 = [i for block in blocks for i in block]

    def c_string(data):
        return '"' + "".join("\\x%02X" % b for b in data) + '"'

    def rows(items, per_row):
        items = list(items)
        return "\n".join("    " + ", ".join(items[i:i + per_row]) + ","
                         for i in range(0, len(items), per_row))

    special_bytes = sum(len(s) for s in specials)
    record_size = 12
    summary = ("stage 1: %d x %d bytes, stage 2: %d blocks of %d x %d bytes, %d records x %d bytes, "
               "%d strings (%d bytes)" % (len(stage1), stage1_size, len(blocks), 1 << shift, stage2_size,
                                          len(records), record_size, len(specials), special_bytes))
    out = []
    out.append("// Generated by src/text/gen_text_tables.py from the Unicode %s data in %s." % (version, folder))
    out.append("// Not to be edited or committed: the build writes it.")
    out.append("// %s" % summary)
    out.append("namespace sv::text::tables {")
    out.append("")
    out.append('inline constexpr char kUnicodeVersion[] = "%s";' % version)
    out.append("enum : std::uint8_t { %s };" % ", ".join("%s = %d" % kv for kv in FLAGS.items()))
    out.append("// upper / lower: a delta from the code point, or with kUpperSpecial / kLowerSpecial")
    out.append("// an index into kSpecial. digit: the Nd value, or -1.")
    out.append("struct Props { std::int32_t upper; std::int32_t lower; std::int8_t digit; std::uint8_t flags; };")
    out.append("inline constexpr int kShift = %d;" % shift)
    out.append("// Code points from here on all have kProps[0].")
    out.append("inline constexpr char32_t kLimit = 0x%X;" % (len(stage1) << shift))
    out.append("inline constexpr Props kProps[] = {")
    out.append(rows(("{%d, %d, %d, %d}" % r for r in records), 6))
    out.append("};")
    out.append("inline constexpr %s kStage1[] = {" % stage1_type)
    out.append(rows((str(i) for i in stage1), 20))
    out.append("};")
    out.append("inline constexpr %s kStage2[] = {" % stage2_type)
    out.append(rows((str(i) for i in stage2), 32))
    out.append("};")
    out.append("inline constexpr std::string_view kSpecial[] = {")
    out.append(rows((c_string(s) for s in specials), 6))
    out.append("};")
    out.append("// Lower case of a code point that ends a word (Final_Sigma): one code point, or")
    out.append("// with special >= 0 the kSpecial string.")
    out.append("struct FinalSigma { char32_t cp; char32_t lower; int special; };")
    out.append("inline constexpr FinalSigma kFinalSigmaLower[] = {")
    out.append(rows(("{0x%X, 0x%X, %d}" % (cp, first, -1 if s is None else s) for cp, s, first in sigma_lower), 4))
    out.append("};")
    out.append("")
    out.append("}  // namespace sv::text::tables")
    text = "\n".join(out) + "\n"

    # Written whole under a temporary name, so that a failed run leaves no half file.
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)
    print("Unicode %s text tables: %s; %d bytes of tables in all" % (version, summary, total + record_size * len(records) + special_bytes))


if __name__ == "__main__":
    main()
