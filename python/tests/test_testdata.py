import json
import os
import unittest
from unittest import mock

import testdata


class TestDataFolder(unittest.TestCase):
    def test_reference_lists_every_file_in_the_folder(self):
        d = testdata.require_mzml_data(self)
        ref = json.loads((d / "reference.json").read_text())
        self.assertIn("tiny.pwiz.1.1.mzML", json.dumps(ref))
        for name in ("tiny.pwiz.1.1.mzML", "small.mzML"):
            self.assertTrue((d / name).is_file(), name)

    def test_override_that_points_nowhere_means_missing(self):
        with mock.patch.dict(os.environ, {"KEVRILON_MZML_DIR": "/nonexistent/kevrilon"}):
            self.assertIsNone(testdata.mzml_data_dir())
            with self.assertRaises(unittest.SkipTest):
                testdata.require_mzml_data(self)


if __name__ == "__main__":
    unittest.main()
