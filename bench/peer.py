# What check would be in Python: the same line, written with the standard
# library's JSON encoder.
import json
import sys

sys.stderr.write(json.dumps({"systemAudio": "supported", "microphone": "granted"},
                            sort_keys=True, separators=(",", ":")) + "\n")
sys.stderr.flush()
