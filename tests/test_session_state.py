import itertools

import pytest

from mirel_computer_use.errors import MirelComputerUseError
from mirel_computer_use.session.state import VALID_TRANSITIONS, transition
from mirel_computer_use.types import SessionState as S

# Permitted targets of every state, in the order the refusal message lists them.
ALLOWED = {
    S.PENDING: [S.STARTING],
    S.STARTING: [S.RUNNING, S.FAILED],
    S.RUNNING: [S.COMPLETED, S.FAILED, S.CANCELLED, S.PAUSED],
    S.PAUSED: [S.RUNNING, S.CANCELLED],
    S.COMPLETED: [],
    S.FAILED: [],
    S.CANCELLED: [],
}

PAIRS = list(itertools.product(S, S))
assert len(PAIRS) == 49


@pytest.mark.parametrize(("current", "target"), PAIRS, ids=[f"{a.value}->{b.value}" for a, b in PAIRS])
def test_every_pair(current, target):
    if target in ALLOWED[current]:
        result = transition(current, target)
        assert result is target
        return
    with pytest.raises(MirelComputerUseError) as info:
        transition(current, target)
    assert type(info.value) is MirelComputerUseError  # the root class itself
    listed = ", ".join(f"'{s.value}'" for s in ALLOWED[current])
    assert str(info.value) == (
        f"Invalid session state transition: '{current.value}' \u2192 '{target.value}'. "
        f"Allowed from '{current.value}': [{listed}]"
    )


def test_table_holds_the_non_terminal_states_only():
    assert set(VALID_TRANSITIONS) == {S.PENDING, S.STARTING, S.RUNNING, S.PAUSED}
    for state, targets in VALID_TRANSITIONS.items():
        assert set(targets) == set(ALLOWED[state])
        assert all(type(t) is S for t in targets)


def test_table_cannot_be_changed():
    with pytest.raises(TypeError):
        VALID_TRANSITIONS[S.COMPLETED] = {S.RUNNING}
    with pytest.raises(AttributeError):
        VALID_TRANSITIONS[S.PENDING].add(S.RUNNING)


@pytest.mark.parametrize(
    ("current", "target", "expected"),
    [("PENDING", "STARTING", S.STARTING), (S.RUNNING, "PAUSED", S.PAUSED)],
)
def test_texts_are_taken_as_their_members(current, target, expected):
    assert transition(current, target) is expected


@pytest.mark.parametrize("bad", ["RUNNNG", "running", None, 3])
def test_unknown_state_is_a_value_error(bad):
    with pytest.raises(ValueError):
        transition(S.RUNNING, bad)
    with pytest.raises(ValueError):
        transition(bad, S.RUNNING)
