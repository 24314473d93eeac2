"""The README and the pages under docs/ against what they describe.

- The figures of docs/privacy.md and docs/choosing-epsilon-delta.md are the
  tables that docs/privacy_figures.py computes from the exact laws of the
  samplers, and no computed figure is copied anywhere else.
- Those laws give the values the modules are specified to produce, and an
  independent privacy accountant (dp-accounting, where installed) agrees with
  the delta computed from them.
- The rewrite table of docs/postgresql.md is the table that the PostgreSQL
  integration test asserts against the server.
- Every relative link of the README and of docs/ leads to a file, and every
  anchor to a heading of it.
"""

from __future__ import annotations

import ast
import importlib.util
import math
import re
import sys
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PAGES = [ROOT / "README.md", *sorted(DOCS.glob("*.md"))]


def load_figures() -> ModuleType:
    spec = importlib.util.spec_from_file_location("privacy_figures", DOCS / "privacy_figures.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("privacy_figures", module)
    spec.loader.exec_module(module)
    return module


figures = load_figures()


# --------------------------------------------------------------------------
# The exact laws


def test_the_law_of_truncated_laplace_has_the_specified_shift_cut_and_range() -> None:
    # The worked values for epsilon 1, delta 1e-5, sensitivity 1.
    assert figures.shift(1.0, 1e-5) == 11.199663777452006
    assert figures.TRUNCATION == 26.937896057333415
    pmf = figures.truncated_laplace_pmf(1.0, 1e-5)
    assert len(pmf) - 1 == 38
    assert math.fsum(pmf) == pytest.approx(1.0, abs=1e-12)
    assert all(p >= 0.0 for p in pmf)
    # A shift below 0 (epsilon 2, delta 0.9) puts most of the mass on 0.
    assert figures.shift(2.0, 0.9) == pytest.approx(-0.010783747692573176, abs=1e-15)
    assert figures.truncated_laplace_pmf(2.0, 0.9)[0] > 0.5


@pytest.mark.parametrize("epsilon", figures.PRIVACY_EPSILONS)
@pytest.mark.parametrize("delta", figures.PRIVACY_DELTAS)
def test_a_zero_sample_has_probability_cosh_half_epsilon_times_delta(
    epsilon: float, delta: float
) -> None:
    # What docs/privacy.md says in words about the table; the law's cut
    # changes it only in the fifth digit.
    pmf = figures.truncated_laplace_pmf(epsilon, delta)
    assert pmf[0] == pytest.approx(math.cosh(epsilon / 2) * delta, rel=2e-5)
    assert figures.actual_delta(pmf, epsilon) == pytest.approx(pmf[0], rel=1e-9)
    # Passing delta / cosh(epsilon / 2) keeps the zero sample within delta.
    corrected = figures.truncated_laplace_pmf(epsilon, delta / math.cosh(epsilon / 2))
    assert corrected[0] <= delta


@pytest.mark.parametrize("epsilon", figures.NOISY_COUNT_EPSILONS)
def test_one_sided_noise_gives_at_least_the_probability_of_zero_noise_as_delta(
    epsilon: float,
) -> None:
    pmf = figures.noisy_count_pmf(epsilon)
    assert pmf[0] == pytest.approx(-math.expm1(-epsilon / 2), rel=1e-9)
    # An output of c is impossible for c + 1; an output of c + 1 is more than
    # e^eps times as likely for c as for c + 1 when the rounded cell of 1 is.
    # Beyond that, neighbouring cells of an exponential law differ by e^-eps.
    expected = pmf[0] + max(0.0, pmf[1] - math.exp(epsilon) * pmf[0])
    assert figures.actual_delta(pmf, epsilon) == pytest.approx(expected, rel=1e-9)
    assert figures.mean(pmf) < 1 / epsilon


def test_hockey_stick_divergence_counts_both_directions() -> None:
    # Mass only the upper law can reach counts in full; elsewhere only the
    # excess over e^eps times the other law counts.
    assert figures.hockey_stick([0.5, 0.5], [0.0, 0.5, 0.5], math.log(2)) == pytest.approx(0.5)
    assert figures.actual_delta([0.6, 0.4], 0.0) == pytest.approx(0.6)
    assert figures.actual_delta([1.0], 10.0) == 1.0


# --------------------------------------------------------------------------
# The pages hold the computed tables, and only there


@pytest.mark.parametrize("name", figures.BLOCKS)
def test_page_holds_the_table_computed_from_the_exact_law(name: str) -> None:
    page, build = figures.BLOCKS[name]
    blocks = figures.blocks_in((DOCS / page).read_text(encoding="utf-8"))
    assert name in blocks, f"docs/{page} has no markers for {name}"
    assert blocks[name] == build(), f"run: python docs/privacy_figures.py --write ({page})"


def computed_cells(table: str) -> list[str]:
    """The cells of a generated table that hold computed figures, not the
    epsilon and delta that label a row."""
    cells = []
    for line in table.splitlines()[2:]:
        row = [cell.strip() for cell in line.strip("|").split("|")]
        labels = 2 if re.fullmatch(r"1e-\d+", row[1]) else 1
        cells += row[labels:]
    return cells


def test_no_computed_figure_is_copied_outside_its_table() -> None:
    texts = {page: page.read_text(encoding="utf-8") for page in PAGES}
    outside = {}
    for page, text in texts.items():
        for name in figures.BLOCKS:
            text = figures.block_pattern(name).sub("", text)
        outside[page] = text
    for name, (_, build) in figures.BLOCKS.items():
        for cell in set(computed_cells(build())):
            pattern = re.compile(rf"(?<![\d.]){re.escape(cell)}(?![\d])")
            copies = [page.name for page, text in outside.items() if pattern.search(text)]
            assert copies == [], f"{cell} of table {name} is also written in {copies}"


def test_no_measured_time_is_quoted_outside_the_benchmark_results() -> None:
    # bench/RESULTS.md is the one place for timings; the pages link to it.
    time_figure = re.compile(r"\d(?:[.,]\d+)?\s?(?:ns|µs|us|ms)\b")
    for page in PAGES:
        found = time_figure.findall(page.read_text(encoding="utf-8"))
        assert found == [], f"{page.name} quotes timings: {found}"


def test_readme_states_the_range_of_truncated_laplace_from_the_law() -> None:
    largest = len(figures.truncated_laplace_pmf(1.0, 1e-5)) - 1
    assert f"an integer in 0..{largest}" in (ROOT / "README.md").read_text(encoding="utf-8")


# --------------------------------------------------------------------------
# An independent accountant


@pytest.mark.parametrize(
    "label, pmf, epsilon",
    [
        (f"truncated_laplace({e:g}, {d:g})", figures.truncated_laplace_pmf(e, d), e)
        for e in figures.PRIVACY_EPSILONS
        for d in figures.PRIVACY_DELTAS
    ]
    + [
        (f"noisy_count(n, {e:g})", figures.noisy_count_pmf(e), e)
        for e in figures.NOISY_COUNT_EPSILONS
    ],
)
def test_dp_accounting_brackets_the_exact_delta(
    label: str, pmf: list[float], epsilon: float
) -> None:
    pytest.importorskip("dp_accounting", reason="dp-accounting is not installed (docs group)")
    exact = figures.actual_delta(pmf, epsilon)
    optimistic = figures.accountant_delta(pmf, epsilon, pessimistic=False)
    pessimistic = figures.accountant_delta(pmf, epsilon, pessimistic=True)
    # The accountant rounds each privacy loss to a 1e-9 grid, down or up.
    assert optimistic * (1 - 1e-6) <= exact <= pessimistic * (1 + 1e-6) + 1e-9, label
    assert pessimistic == pytest.approx(exact, rel=5e-3), label


# --------------------------------------------------------------------------
# The rewrite table of docs/postgresql.md


def integration_outcomes() -> list[tuple[str, str, str]]:
    """REWRITE_OUTCOMES of the integration test, read without importing it
    (that needs psycopg and a server): the list is evaluated as a literal,
    with the module's string constants put in for their names."""
    path = ROOT / "tests" / "integration" / "test_postgres.py"
    tree = ast.parse(path.read_text(encoding="utf-8"))
    constants: dict[str, str] = {}
    outcomes: ast.expr | None = None
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1:
            target = node.targets[0]
            if not isinstance(target, ast.Name):
                continue
            if isinstance(node.value, ast.Constant) and isinstance(node.value.value, str):
                constants[target.id] = node.value.value
            elif target.id == "REWRITE_OUTCOMES":
                outcomes = node.value
    assert outcomes is not None, f"{path} defines no REWRITE_OUTCOMES"

    class PutConstants(ast.NodeTransformer):
        def visit_Name(self, node: ast.Name) -> ast.expr:
            return ast.copy_location(ast.Constant(constants[node.id]), node)

    rows = ast.literal_eval(PutConstants().visit(outcomes))
    assert isinstance(rows, list)
    return [tuple(row) for row in rows]


def rewrite_table(outcomes: list[tuple[str, str, str]]) -> str:
    """The rows as the integration test prints them."""

    def cell(text: str) -> str:
        return "`" + text.replace("\n", "\\n").replace("|", "\\|") + "`"

    lines = ["| rewrite | statement | PostgreSQL on the rewritten statement |", "|---|---|---|"]
    for steps, statement, result in outcomes:
        verdict = "accepted" if result == "accepted" else "rejected: " + cell(result)
        chain = " → ".join(f"`{step}`" for step in steps.split(" + "))
        lines.append(f"| {chain} | {cell(statement)} | {verdict} |")
    return "\n".join(lines)


def test_postgresql_page_shows_the_rewrite_table_the_integration_test_asserts() -> None:
    text = (DOCS / "postgresql.md").read_text(encoding="utf-8")
    match = re.search(r"<!-- rewrites begin[^>]*-->\n(.*?)\n<!-- rewrites end -->", text, re.DOTALL)
    assert match, "docs/postgresql.md has no rewrites markers"
    assert match.group(1) == rewrite_table(integration_outcomes())


# --------------------------------------------------------------------------
# Links

LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")


def slug(heading: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, code marks
    and punctuation dropped, spaces as hyphens."""
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path: Path) -> set[str]:
    text = re.sub(r"```.*?```", "", path.read_text(encoding="utf-8"), flags=re.DOTALL)
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.MULTILINE)}


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_every_relative_link_resolves(page: Path) -> None:
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.DOTALL)
    broken = []
    for match in LINK.finditer(text):
        target = match.group(1) or match.group(2)
        if re.match(r"[a-z]+:", target):
            continue  # an absolute URL
        file_part, _, anchor = target.partition("#")
        path = (page.parent / file_part).resolve() if file_part else page
        if not path.exists() or (anchor and path.suffix == ".md" and anchor not in anchors(path)):
            broken.append(target)
    assert broken == []
