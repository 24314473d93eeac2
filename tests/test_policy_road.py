"""The policy road without a server: the count's reply read strictly, the
fixed failure, the default sensitivity told apart from a given one, psycopg's
log kept quiet during a release, and the fuse kept beside a Budget."""

from __future__ import annotations

import logging
import pickle

import pytest

import ruvadarada_sql as rs
from ruvadarada_sql import _policy_road, _policy_store


class FakeCursor:
    def __init__(self, *rows):
        self.rows = list(rows)
        self.closed = False

    def fetchone(self):
        return self.rows.pop(0) if self.rows else None

    def close(self):
        self.closed = True


def test_the_fixed_width_count_is_noised_and_the_cursor_closed():
    cursor = FakeCursor(("00000000000000007919",))
    # epsilon 1000 at K = 1: no noise.
    assert _policy_road._noised(cursor, 1000.0, 0.5, 1) == 7919
    assert cursor.closed
    cursor = FakeCursor(("0" * 20,))
    assert 0 <= _policy_road._noised(cursor, 1.0, 1e-7, 10) <= 450


@pytest.mark.parametrize(
    "rows",
    [
        (),
        (None,),
        (("7919",),),  # not fixed-width
        ((7919,),),  # not text
        (("000000000000000007919",),),  # 21 digits
        (("-0000000000000007919",),),
        ((" 0000000000000007919",),),
        (("\u0663" * 20,),),  # digits, but not ASCII ones
        (("0000000000000000791\u00b2",),),
        (("00000000000000007919", "x"),),
        (("00000000000000007919",), ("00000000000000007919",)),  # two rows
        ({"count": "00000000000000007919"},),
    ],
)
def test_a_reply_that_is_not_one_fixed_width_count_fails(rows):
    cursor = FakeCursor(*rows)
    with pytest.raises(_policy_road._BadCount) as raised:
        _policy_road._noised(cursor, 1.0, 1e-7, 1)
    assert cursor.closed
    tb = raised.value.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code is _policy_road._noised.__code__:
            assert not {"text", "row", "count"} & set(tb.tb_frame.f_locals)
        tb = tb.tb_next


def test_release_failed_says_one_fixed_thing():
    cost = rs.release_cost(1.0, 1e-7, 20)
    failed = rs.ReleaseFailed(cost)
    assert str(failed) == _policy_road.RELEASE_FAILED
    assert failed.cost == cost
    again = pickle.loads(pickle.dumps(failed))
    assert str(again) == str(failed) and again.cost == cost
    assert not isinstance(failed, ValueError)  # not a refusal: it was charged


def test_the_default_sensitivity_is_told_apart_from_a_given_one():
    default = _policy_road.DEFAULT_SENSITIVITY
    assert default == 1.0 and repr(default) == "1.0"
    given = 1.0
    assert given is not default and float(1) is not default
    assert rs.Budget(1.0, 1e-5).cost(0.5, 1e-7, default) == rs.release_cost(0.5, 1e-7)


def test_psycopg_logs_nothing_while_a_policy_release_runs(caplog):
    caplog.set_level(logging.DEBUG)
    for name in ("psycopg", "psycopg.transaction"):
        with _policy_road._quiet():
            logging.getLogger(name).warning("server said n=37")
        logging.getLogger(name).warning("outside %s", name)
    assert "n=37" not in caplog.text
    assert "outside psycopg" in caplog.text and "outside psycopg.transaction" in caplog.text


def test_a_budget_keeps_its_fuse_beside_it():
    budget, other = rs.Budget(1.0, 1e-5), rs.Budget(1.0, 1e-5)
    assert budget.fuse is None and budget.clear_fuse() is False
    _policy_store.memory(budget).blow()
    first = budget.fuse
    assert first is not None and first.reason == _policy_store.FUSE_REASON
    _policy_store.memory(budget).blow()
    assert budget.fuse == first  # the first blowing stays
    assert other.fuse is None
    assert budget.clear_fuse() is True and budget.fuse is None


def test_a_policy_must_be_a_policy():
    with pytest.raises(TypeError, match="policy must be a Policy"):
        _policy_road.road(object(), rs.Budget(1.0, 1e-5), {"public.t": "id"}, "Session")


def test_session_page_quotes_the_one_failure_message():
    from pathlib import Path

    page = Path(__file__).resolve().parents[1] / "docs" / "session.md"
    text = " ".join(page.read_text(encoding="utf-8").split())
    assert f'"{_policy_road.RELEASE_FAILED}"' in text
