"""Placeholder demo: imports the module."""
import quillmere

print("quillmere imported from", quillmere.__file__)
