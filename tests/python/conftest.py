import os
import sys
from pathlib import Path

# Tests run against the staged developer build (module plus Python layer).
_stage = os.environ.get("KESTAL_STAGE") or str(Path(__file__).resolve().parents[2] / "build" / "stage")
if _stage not in sys.path:
    sys.path.insert(0, _stage)
