#!/usr/bin/env python3
"""The registry report, run from a checkout: the same tool that wheels install as the
quorvel-replication-report command (src/report/quorvel_replication_report.py)."""
import importlib.util
import os
import sys

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src", "report",
                      "quorvel_replication_report.py")

if __name__ == "__main__":
    spec = importlib.util.spec_from_file_location("quorvel_replication_report", SOURCE)
    report = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(report)
    sys.exit(report.main())
