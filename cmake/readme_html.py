"""Makes README.html from README.md: the page that capsiphon-extcap's Help button opens.

    /usr/bin/python3 cmake/readme_html.py README.md README.html

Uses Debian's python3-markdown with the extensions the README needs (tables, code blocks,
heading anchors, so that its own #links work). The same README gives the same bytes.
"""

import sys

import markdown

TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>capsiphon</title>
<style>
body {{ max-width: 60em; margin: 1em auto; padding: 0 1em; font-family: sans-serif; line-height: 1.4; }}
pre, code {{ font-family: monospace; }}
pre {{ background: #f4f4f4; padding: 0.5em; overflow-x: auto; }}
table {{ border-collapse: collapse; }}
th, td {{ border: 1px solid #ccc; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }}
</style>
</head>
<body>
{body}
</body>
</html>
"""


def main():
    source, target = sys.argv[1:3]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    body = markdown.markdown(text, extensions=["tables", "fenced_code", "toc"], output_format="html")
    with open(target, "w", encoding="utf-8", newline="\n") as f:
        f.write(TEMPLATE.format(body=body))


if __name__ == "__main__":
    main()
