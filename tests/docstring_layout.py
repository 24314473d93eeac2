"""Build the exact docstring texts that the native modules store.

Docstrings are written as lists of text lines without their indentation; an
empty string stands for a blank line, which never holds spaces.
"""


def _layout(lines, indent, closing):
    pad = " " * indent
    body = "\n".join(pad + line if line else "" for line in lines)
    return "\n" + body + "\n" + " " * closing


def module_layout(lines):
    """Module docstring: lines indented by 8 spaces, closed by a line feed and 4 spaces."""
    return _layout(lines, 8, 4)


def function_layout(lines):
    """Free function docstring: lines indented by 8 spaces, closed by a line feed and 8 spaces."""
    return _layout(lines, 8, 8)


def member_layout(lines):
    """Method docstring: lines indented by 12 spaces, closed by a line feed and 12 spaces."""
    return _layout(lines, 12, 12)


def bound_doc(signature, doc):
    """``__doc__`` of a bound function or method: signature line, blank line, docstring, line feed."""
    return signature + "\n\n" + doc + "\n"
