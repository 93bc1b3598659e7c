"""Published figures the sandbox's market model is calibrated against.

All are approximate public figures, rounded (closing levels as the exchanges
and the press reported them; share counts and free-float ratios from the
companies' filings around the start of 2025). docs/protocol.md lists what
each one steers. Nothing here is read at run time from anywhere else.

- ``GUIDES``: closing levels of VN-Index (the HOSE market), HNX-Index and
  UPCoM-Index at year ends and at the year's turning points (highs, lows),
  2014-2025. The market factor of each exchange follows the log-linear line
  through them plus a mean-reverting deviation, so the indices, computed from
  their members, land at the right order of level and range each year. The
  knots of 2026-2027 are not published figures: a gentle assumed drift.
- ``TURNOVER``: HOSE's average daily matched value divided by its market
  capitalisation, per cent a day, by year (e.g. 2024: about 17 000 bn VND a
  day over about 5.2 million bn VND of capitalisation).
- ``SHARES`` and ``FREE_FLOAT``: shares outstanding (millions) and free-float
  ratios of the VN30 basket around 2 January 2025.
"""

from __future__ import annotations

__all__ = ["BETA", "FREE_FLOAT", "GUIDES", "SHARES", "TURNOVER"]

# exchange -> ((ISO date, closing level), ...), in date order.
GUIDES: dict[str, tuple[tuple[str, float], ...]] = {
    "HOSE": (  # VN-Index
        ("2014-12-31", 545.6), ("2015-07-15", 640.0), ("2015-08-24", 527.0), ("2015-12-31", 579.0),
        ("2016-01-21", 525.0), ("2016-10-12", 690.0), ("2016-12-30", 664.9), ("2017-06-30", 776.0),
        ("2017-12-29", 984.2), ("2018-04-09", 1204.3), ("2018-07-05", 888.0), ("2018-09-20", 1020.0),
        ("2018-12-28", 892.5), ("2019-01-03", 878.0), ("2019-03-20", 1000.0), ("2019-08-06", 950.0),
        ("2019-11-01", 1025.0), ("2019-12-31", 961.0), ("2020-01-20", 991.0), ("2020-03-24", 659.2),
        ("2020-06-08", 890.0), ("2020-07-27", 800.0), ("2020-12-31", 1103.9), ("2021-01-19", 1190.0),
        ("2021-01-28", 1023.0), ("2021-07-02", 1420.0), ("2021-07-19", 1240.0), ("2021-11-25", 1500.8),
        ("2021-12-31", 1498.3), ("2022-01-04", 1528.6), ("2022-05-16", 1180.0), ("2022-06-08", 1290.0),
        ("2022-07-05", 1150.0), ("2022-08-26", 1280.0), ("2022-11-15", 873.8), ("2022-12-30", 1007.1),
        ("2023-01-03", 1043.0), ("2023-03-23", 1020.0), ("2023-09-11", 1255.0), ("2023-10-31", 1028.0),
        ("2023-12-29", 1129.9), ("2024-01-03", 1130.0), ("2024-03-29", 1284.0), ("2024-04-22", 1175.0),
        ("2024-06-10", 1290.0), ("2024-11-18", 1205.0), ("2024-12-31", 1266.8), ("2025-01-02", 1270.0),
        ("2025-04-09", 1073.0), ("2025-07-25", 1531.0), ("2025-08-26", 1690.0), ("2025-12-31", 1784.5),
        ("2026-12-31", 1850.0), ("2027-12-31", 1950.0),
    ),
    "HNX": (  # HNX-Index
        ("2014-12-31", 82.9), ("2015-07-15", 90.0), ("2015-08-24", 76.0), ("2015-12-31", 80.0),
        ("2016-12-30", 80.1), ("2017-12-29", 116.9), ("2018-04-09", 138.0), ("2018-12-28", 104.2),
        ("2019-12-31", 102.5), ("2020-03-24", 94.0), ("2020-12-31", 203.1), ("2021-06-30", 300.0),
        ("2021-12-31", 474.0), ("2022-01-04", 480.0), ("2022-11-16", 187.0), ("2022-12-30", 205.3),
        ("2023-09-11", 250.0), ("2023-12-29", 231.0), ("2024-12-31", 227.4), ("2025-01-02", 226.0),
        ("2025-04-09", 190.0), ("2025-12-31", 248.8), ("2026-12-31", 255.0), ("2027-12-31", 265.0),
    ),
    "UPCOM": (  # UPCoM-Index
        ("2014-12-31", 50.0), ("2015-12-31", 52.0), ("2016-12-30", 57.4), ("2017-12-29", 53.9),
        ("2018-12-28", 52.8), ("2019-12-31", 56.6), ("2020-03-24", 47.0), ("2020-12-31", 74.5),
        ("2021-12-31", 112.7), ("2022-01-10", 125.0), ("2022-11-16", 67.0), ("2022-12-30", 71.6),
        ("2023-12-29", 86.9), ("2024-12-31", 94.9), ("2025-01-02", 95.0), ("2025-04-09", 88.0),
        ("2025-12-31", 115.0), ("2026-12-31", 118.0), ("2027-12-31", 122.0),
    ),
}  # fmt: skip

# Year -> HOSE daily matched value as a share of its capitalisation, per cent.
TURNOVER: dict[int, float] = {
    2015: 0.25, 2016: 0.23, 2017: 0.20, 2018: 0.21, 2019: 0.15, 2020: 0.20, 2021: 0.40,
    2022: 0.33, 2023: 0.32, 2024: 0.33, 2025: 0.38, 2026: 0.35, 2027: 0.35,
}  # fmt: skip

# Shares outstanding, millions, around 2 January 2025.
SHARES: dict[str, float] = {
    "VCB": 5_589, "BID": 6_995, "CTG": 5_370, "TCB": 7_065, "VPB": 7_934, "MBB": 6_103, "ACB": 4_467,
    "HDB": 3_496, "STB": 1_885, "TPB": 2_642, "VIB": 2_979, "SHB": 3_658, "SSB": 2_828, "LPB": 2_987,
    "HPG": 6_396, "FPT": 1_471, "MWG": 1_462, "VNM": 2_090, "MSN": 1_438, "SAB": 1_283, "VIC": 3_824,
    "VHM": 4_107, "VRE": 2_272, "GAS": 2_342, "PLX": 1_271, "GVR": 4_000, "BCM": 1_035, "BVH": 742,
    "SSI": 1_960, "VJC": 542,
}  # fmt: skip

# Free-float ratios (the state's, strategic and foreign holders' blocks left out).
FREE_FLOAT: dict[str, float] = {
    "VCB": 0.10, "BID": 0.05, "CTG": 0.15, "TCB": 0.60, "VPB": 0.70, "MBB": 0.65, "ACB": 0.80,
    "HDB": 0.70, "STB": 0.90, "TPB": 0.60, "VIB": 0.40, "SHB": 0.80, "SSB": 0.35, "LPB": 0.50,
    "HPG": 0.55, "FPT": 0.80, "MWG": 0.75, "VNM": 0.35, "MSN": 0.40, "SAB": 0.10, "VIC": 0.45,
    "VHM": 0.30, "VRE": 0.40, "GAS": 0.05, "PLX": 0.10, "GVR": 0.05, "BCM": 0.05, "BVH": 0.15,
    "SSI": 0.85, "VJC": 0.45,
}  # fmt: skip

# Typical beta on the market by ICB code prefix (the longest prefix wins):
# brokers and property move most, utilities and health care least.
BETA: dict[str, float] = {
    "0": 1.0, "1": 1.15, "17": 1.2, "2": 1.05, "3": 0.85, "4": 0.6, "5": 0.9, "6": 0.8, "7": 0.7,
    "8": 1.1, "8355": 1.1, "85": 0.9, "8633": 1.3, "8777": 1.45, "9": 0.9,
}  # fmt: skip
