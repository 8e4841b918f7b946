import unittest
import pravik, quillet
class Smoke(unittest.TestCase):
    def test_import(self):
        self.assertTrue(pravik and quillet)
if __name__ == "__main__":
    unittest.main()
