"""The wheel's and sdist's long description: the README's part for users, as a package index
shows it (a scikit-build-core metadata provider, pyproject.toml's metadata.readme).

The README opens with what a user needs and ends with the contributors' part; the provider
leaves out what lies between the two markers that pyproject.toml names. A relative link points
into the repository and resolves nowhere on an index page, so it becomes its text alone; a
link with a scheme stays. Fenced code blocks are copied as they are.
"""
import re

__all__ = ["dynamic_metadata", "long_description"]

# [text](target) or ![text](target): the text may hold code spans, the target no space.
INLINE_LINK = re.compile(r"!?\[((?:[^\[\]`]|`[^`]*`)+)\]\(([^()\s]+)\)")
# A target with a scheme (https:, mailto:) resolves from anywhere.
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")


def without_relative_links(text):
    """`text` with each relative inline link (or image) replaced by its text, outside fenced
    code."""
    out, fenced = [], False
    for line in text.splitlines(True):
        if line.lstrip().startswith("```"):
            fenced = not fenced
        elif not fenced:
            line = INLINE_LINK.sub(
                lambda link: link.group(0) if SCHEME.match(link.group(2)) else link.group(1),
                line)
        out.append(line)
    return "".join(out)


def long_description(text, omit_start, omit_end):
    """The README `text` without the part from `omit_start` to `omit_end` (both markers
    included) and without relative links."""
    start = text.find(omit_start)
    end = text.find(omit_end, start + len(omit_start)) if start >= 0 else -1
    if start < 0 or end < 0 or text.count(omit_start) != 1 or text.count(omit_end) != 1:
        raise ValueError("the README must hold %r once, then %r once: they mark the part that "
                         "the long description leaves out" % (omit_start, omit_end))
    kept = text[:start] + text[end + len(omit_end):].lstrip("\n")
    return without_relative_links(kept)


def dynamic_metadata(field, settings=None):
    """scikit-build-core's hook: the readme field from pyproject.toml's settings (input, the
    README's path; omit-start and omit-end, its markers)."""
    settings = dict(settings or {})
    if field != "readme":
        raise ValueError("this provider makes the readme field only, not %r" % field)
    expected = {"input", "omit-start", "omit-end"}
    if set(settings) != expected:
        raise ValueError("metadata.readme takes exactly %s, not %s"
                         % (", ".join(sorted(expected)), ", ".join(sorted(settings))))
    with open(settings["input"], encoding="utf-8") as handle:
        text = handle.read()
    return {"content-type": "text/markdown",
            "text": long_description(text, settings["omit-start"], settings["omit-end"])}
