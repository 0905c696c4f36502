#!/usr/bin/env python3
"""The judge of several_handles.py on small runs written out by hand: a sound one passes, and each
way a run can go wrong is named."""

import copy
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import several_handles  # noqa: E402

INIT = [1, 2, 3]
# Handle 0 appends 4 and 5; handle 1, on the first version, deletes the odd rows, then updates
# the even ones of what it then reads; handle 0's second append is refused.
SOUND = [
    {"created": 1},
    {"h": 0, "i": 0, "kind": "append", "read": 1, "committed": 2, "rids": [4, 5]},
    {"h": 1, "i": 0, "kind": "delete", "read": 1, "committed": 3, "m": 2, "r": 1,
     "rows": [[1, "init"], [2, "init"], [3, "init"]]},
    {"h": 1, "i": 1, "kind": "update", "read": 3, "committed": 4, "m": 2, "r": 0,
     "rows": [[2, "init"], [4, "h0s0"], [5, "h0s0"]]},
    {"h": 0, "i": 1, "kind": "append", "read": 2, "committed": None, "rids": [6],
     "error": "Too many concurrent writers."},
    {"h": 0, "i": 2, "pruned": 2},
    {"h": 0, "final": 4, "version": 4, "rows": [[2, "h1s1"], [4, "h1s1"], [5, "h0s0"]]},
    {"h": 1, "final": 4, "version": 4, "rows": [[2, "h1s1"], [4, "h1s1"], [5, "h0s0"]]},
    {"fresh": 4, "version": 4, "rows": [[2, "h1s1"], [4, "h1s1"], [5, "h0s0"]]},
]


def edit(*changes):
    """A copy of SOUND with each (index, key, value) set; value None at key None drops the line."""
    lines = copy.deepcopy(SOUND)
    for index, key, value in changes:
        if key is None:
            lines[index] = {}
        else:
            lines[index][key] = value
    return [line for line in lines if line]


LOOKS = (6, 7, 8)


def every_look(rows):
    return [(i, "rows", rows) for i in LOOKS]


class JudgeTest(unittest.TestCase):
    def test_a_sound_run_passes(self):
        problems, counts = several_handles.judge(INIT, copy.deepcopy(SOUND))
        self.assertEqual(problems, [])
        self.assertEqual(counts["append committed"], 1)
        self.assertEqual(counts["append refused"], 1)

    def test_each_fault_is_named(self):
        lost = [[2, "h1s1"], [4, "h1s1"]]
        cases = [
            # A commit written over a pruned version: two steps report one version, and the
            # latest version lacks the rows of the one the others did not build on.
            ("two commits, one version", edit((3, "committed", 2), *every_look(lost)),
             ["version 2 reported by two commits", "rows missing"]),
            ("committed append lost", edit(*every_look(lost)),
             ["1 rows missing (5:h0s0)",
              "h0 step 0: rows [5] of an append reported committed as version 2 are not in"]),
            ("refused append kept",
             edit(*every_look([[2, "h1s1"], [4, "h1s1"], [5, "h0s0"], [6, "h0s1"]])),
             ["an append reported refused", "rows no committed write left (6:h0s1)"]),
            ("an update lost", edit(*every_look([[2, "init"], [4, "h1s1"], [5, "h0s0"]])),
             ["rows with another writer's tag"]),
            ("a row twice", edit(*every_look([[2, "h1s1"], [4, "h1s1"], [4, "h1s1"],
                                              [5, "h0s0"]])), ["a row id stands twice"]),
            # The update read version 1, before the delete of 3 committed, and changed row 3:
            # a lost update under snapshot isolation.
            ("update over a concurrent delete",
             edit((3, "read", 1), (3, "m", 3), (3, "r", 0),
                  (3, "rows", [[1, "init"], [2, "init"], [3, "init"]]),
                  *every_look([[2, "init"], [4, "h0s0"], [5, "h0s0"]])),
             ["changed rows h1 step 0 (delete) changed at version 3 after that read: [3]"]),
            ("a read that misses a row",
             edit((3, "rows", [[2, "init"], [4, "h0s0"]])),
             ["h1 step 1 reading version 3: 1 rows missing (5:h0s0)"]),
            ("a handle behind", edit((7, "version", 3)), ["version 3, below"]),
            ("no new handle", edit((8, None, None)), ["no new handle opened the table"]),
            ("a look that fails", edit((8, "error", "Not found: data/x.torvo")),
             ["a new handle opens it: Not found"]),
        ]
        for name, lines, wanted in cases:
            with self.subTest(name):
                problems, _ = several_handles.judge(INIT, lines)
                text = "\n".join(problems)
                for want in wanted:
                    self.assertIn(want, text)

    def test_stable_row_ids_stand_once(self):
        rows = [[2, "h1s1", 7], [4, "h1s1", 7], [5, "h0s0", 9]]
        problems, _ = several_handles.judge(INIT, edit(*every_look(rows)))
        self.assertIn("a stable row id stands twice", "\n".join(problems))
        rows[1][2] = 8
        problems, _ = several_handles.judge(INIT, edit(*every_look(rows)))
        self.assertEqual(problems, [])

    def test_a_version_no_step_reports_changes_no_row(self):
        # A compaction's reservation of fragment ids takes version 5; the latest is 5.
        lines = edit(*[(i, "version", 5) for i in LOOKS])
        self.assertEqual(several_handles.judge(INIT, lines)[0], [])


if __name__ == "__main__":
    unittest.main()
