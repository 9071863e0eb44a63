#!/usr/bin/python3
"""A document as another program might write it, and a check of our print.

  foreign_document.py write TREE SEED OUT.xml EXPECTED.json
      Writes every element of the tree table TREE (each list with two items)
      with attributes in shuffled order, some known attributes left out,
      unknown attributes and elements mixed in, comments and whitespace
      between elements, and values spelled with entities and character
      references. EXPECTED.json holds the tree a correct reader prints:
      known parts only, in table order, values in their printed form.
  foreign_document.py check PRINTED.xml EXPECTED.json
      Parses PRINTED.xml with ElementTree and compares it with EXPECTED.json,
      attribute order included; prints "ok" or the first difference.
"""
import json
import random
import sys
import xml.etree.ElementTree as ET


def load_tree(path):
    root, stack = None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            indent = len(line) - len(line.lstrip(" "))
            text = line.strip()
            while stack and stack[-1][0] >= indent:
                stack.pop()
            if text.startswith("@"):
                name, kind = text[1:].split(" ")
                stack[-1][1]["attrs"].append((name, kind))
                continue
            node = {"element": text.rstrip("*"), "item": text.endswith("*"), "attrs": [], "children": []}
            if stack:
                stack[-1][1]["children"].append(node)
            else:
                root = node
            stack.append((indent, node))
    return root


# (as written in the document, as the reader holds and prints it)
STRING_PIECES = [
    ("a", "a"), ("Z9", "Z9"), ("&amp;", "&"), ("&lt;", "<"), ("&gt;", ">"), ("&quot;", '"'),
    ("&apos;", "'"), ("&#x41;", "A"), ("&#233;", "\u00e9"), ("\u00e9", "\u00e9"), ("\u20ac", "\u20ac"),
    (" ", " "), ("&#10;", "\n"), ("&#9;", "\t"), ("&#xD;", "\r"), ("'", "'"), (">", ">"),
]


def value(kind, rng):
    if kind == "b":
        return rng.choice([("true", "true"), ("1", "true"), ("TRUE", "true"), ("false", "false"),
                           ("0", "false"), ("False", "false")])
    if kind in ("i", "l"):
        bits = 31 if kind == "i" else 63
        n = rng.choice([0, -1, 1, -(1 << bits), (1 << bits) - 1, rng.randint(-(1 << bits), (1 << bits) - 1)])
        written = ("+%d" % n) if n > 0 and rng.random() < 0.3 else str(n)
        return written.replace("1", "&#x31;", 1) if rng.random() < 0.2 else written, str(n)
    if kind == "m":
        mask = "".join(rng.choice("01") for _ in range(168))
        return ("&#48;" if mask[0] == "0" else "&#x31;") + mask[1:], mask
    pieces = [rng.choice(STRING_PIECES) for _ in range(rng.randint(0, 8))]
    return "".join(p[0] for p in pieces), "".join(p[1] for p in pieces)


UNKNOWN_ELEMENTS = [
    '<FutureSetting level="3"><Schedule id="77"/><Nested><Deeper x="&amp;"/></Nested></FutureSetting>',
    "<Extension/>",
    '<NotYetKnown a="1">text &lt; more<!-- note --></NotYetKnown>',
]


def write(node, rng, out):
    """Appends the element to out; returns its expected print."""
    attrs, expected = [], []
    for name, kind in node["attrs"]:
        written, held = value(kind, rng)
        if rng.random() < 0.15:
            continue  # left out: stays absent
        attrs.append((name, written))
        expected.append([name, held])
    for k in range(rng.randint(0, 2)):
        attrs.append(("unknownAttr%d" % k, value("s", rng)[0]))
    rng.shuffle(attrs)
    out.append("<" + node["element"])
    for name, written in attrs:
        out.append("%s%s=\"%s\"" % (rng.choice([" ", "\n  ", " \t"]), name, written))
    kids = []
    embedded = [c for c in node["children"] if not c["item"]]
    items = [c for c in node["children"] if c["item"] for _ in range(2)]
    rng.shuffle(embedded)
    order, pos = embedded[:], 0
    for item in items:  # items keep their order among themselves
        pos = rng.randint(pos, len(order))
        order.insert(pos, item)
        pos += 1
    out.append(">")
    for child in order:
        if rng.random() < 0.3:
            out.append(rng.choice(UNKNOWN_ELEMENTS))
        if rng.random() < 0.3:
            out.append(rng.choice(["\n", "<!-- c -->", "  ", "<?pi data?>"]))
        kids.append((child, write(child, rng, out)))
    out.append("</%s>" % node["element"])
    by_table = [e for c in node["children"] for (k, e) in kids if k is c]
    return {"e": node["element"], "a": expected, "c": by_table}


def compare(element, expected, path):
    here = path + "/" + expected["e"]
    if element.tag != expected["e"]:
        return "%s: element <%s>" % (here, element.tag)
    got = [[k, v] for k, v in element.attrib.items()]
    if got != expected["a"]:
        return "%s: attributes %r, expected %r" % (here, got, expected["a"])
    children = list(element)
    if len(children) != len(expected["c"]):
        return "%s: %d children, expected %d" % (here, len(children), len(expected["c"]))
    for child, want in zip(children, expected["c"]):
        why = compare(child, want, here)
        if why:
            return why
    return None


def main(argv):
    if argv[1] == "write":
        tree, seed, xml_path, json_path = load_tree(argv[2]), int(argv[3]), argv[4], argv[5]
        rng = random.Random(seed)
        out = []
        expected = write(tree, rng, out)
        with open(xml_path, "w", encoding="utf-8") as f:
            f.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- written elsewhere -->\n" + "".join(out) + "\n")
        with open(json_path, "w", encoding="utf-8") as f:
            json.dump(expected, f)
        return 0
    with open(argv[3], encoding="utf-8") as f:
        expected = json.load(f)
    why = compare(ET.parse(argv[2]).getroot(), expected, "")
    print(why or "ok")
    return 1 if why else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
