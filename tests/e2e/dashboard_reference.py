"""An independent generator of the Grafana dashboard that `karvo monitor dashboard` writes, built
from the dashboard's tables and written by Python's own JSON writer with sorted keys. The suites
compare karvo's bytes with it.

    python3 dashboard_reference.py NODE_ID     prints the document, without a final line feed
"""

import json
import sys


def promql_quoted(node_id):
    """The node id as the inside of a double-quoted PromQL string. PromQL's lexer refuses a U+FFFD
    as it stands (it reads as a decoding error): the character goes as its escape."""
    return (node_id.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            .replace("\ufffd", "\\ufffd"))


def expressions(node_id):
    """The nine query expressions, in panel and target order."""
    m = '{node="' + promql_quoted(node_id) + '"}'
    return [
        f"karvo_block_height{m}",
        f"karvo_peer_count{m}",
        f"karvo_sync_progress{m} * 100",
        f"karvo_cpu_percent{m}",
        f"karvo_memory_bytes{m}",
        f"karvo_disk_percent{m}",
        f"rate(karvo_network_bytes_sent{m}[5m])",
        f"rate(karvo_network_bytes_recv{m}[5m])",
        f"karvo_block_height{m}",
    ]


def steps(*pairs):
    return [{"color": c, "value": v} for c, v in pairs]


REDUCE = {"calcs": ["lastNotNull"], "fields": "", "values": False}
CUSTOM = {
    "axisCenteredZero": False, "axisColorMode": "text", "axisLabel": "", "axisPlacement": "auto",
    "barAlignment": 0, "drawStyle": "line", "fillOpacity": 10, "gradientMode": "none",
    "hideFrom": {"legend": False, "tooltip": False, "viz": False}, "lineInterpolation": "linear",
    "lineWidth": 1, "pointSize": 5, "scaleDistribution": {"type": "linear"}, "showPoints": "never",
    "spanNulls": False, "stacking": {"group": "A", "mode": "none"}, "thresholdsStyle": {"mode": "off"},
}
GREEN = steps(("green", None))


def panel(pid, title, kind, grid, targets, unit, color_mode, threshold_steps):
    defaults = {"color": {"mode": color_mode}, "mappings": [],
                "thresholds": {"mode": "absolute", "steps": threshold_steps}, "unit": unit}
    if kind == "timeseries":
        defaults["custom"] = dict(CUSTOM)
        options = {"legend": {"calcs": [] if pid == 8 else ["mean", "max"], "displayMode": "list",
                              "placement": "bottom", "showLegend": True},
                   "tooltip": {"mode": "single", "sort": "none"}}
    elif kind == "gauge":
        defaults["min"] = 0
        defaults["max"] = 100
        options = {"orientation": "auto", "reduceOptions": dict(REDUCE), "showThresholdLabels": False,
                   "showThresholdMarkers": True}
    else:
        options = {"colorMode": "value", "graphMode": "area" if pid == 1 else "none", "justifyMode": "auto",
                   "orientation": "auto", "reduceOptions": dict(REDUCE), "textMode": "auto"}
    x, y, w, h = grid
    out = {
        "datasource": {"type": "prometheus", "uid": "${datasource}"},
        "fieldConfig": {"defaults": defaults},
        "gridPos": {"h": h, "w": w, "x": x, "y": y},
        "id": pid,
        "options": options,
        "targets": [dict({"expr": e, "refId": r}, **({"legendFormat": l} if l is not None else {}))
                    for e, l, r in targets],
        "title": title,
        "type": kind,
    }
    if pid == 1:
        out["pluginVersion"] = "10.0.0"
    return out


def dashboard(node_id):
    e = expressions(node_id)
    panels = [
        panel(1, "Block Height", "stat", (0, 0, 6, 4), [(e[0], None, "A")], "short", "palette-classic", GREEN),
        panel(2, "Peer Count", "stat", (6, 0, 6, 4), [(e[1], None, "A")], "short", "thresholds",
              steps(("red", None), ("yellow", 3), ("green", 5))),
        panel(3, "Sync Progress", "gauge", (12, 0, 6, 4), [(e[2], None, "A")], "percent", "thresholds",
              steps(("red", None), ("yellow", 50), ("green", 99))),
        panel(4, "CPU Usage", "timeseries", (0, 4, 12, 8), [(e[3], "CPU", "A")], "percent", "palette-classic", GREEN),
        panel(5, "Memory Usage", "timeseries", (12, 4, 12, 8), [(e[4], "Memory", "A")], "bytes", "palette-classic",
              GREEN),
        panel(6, "Disk Usage", "gauge", (18, 0, 6, 4), [(e[5], None, "A")], "percent", "thresholds",
              steps(("green", None), ("yellow", 80), ("red", 90))),
        panel(7, "Network I/O", "timeseries", (0, 12, 12, 8), [(e[6], "Sent", "A"), (e[7], "Received", "B")], "Bps",
              "palette-classic", GREEN),
        panel(8, "Block Height Over Time", "timeseries", (12, 12, 12, 8), [(e[8], "Block Height", "A")], "short",
              "palette-classic", GREEN),
    ]
    variable = {
        "current": {"selected": False, "text": "Prometheus", "value": "Prometheus"}, "hide": 0,
        "includeAll": False, "label": "Datasource", "multi": False, "name": "datasource", "options": [],
        "query": "prometheus", "refresh": 1, "regex": "", "skipUrlSync": False, "type": "datasource",
    }
    return {
        "annotations": {"list": []}, "editable": True, "fiscalYearStartMonth": 0, "graphTooltip": 0, "id": None,
        "links": [], "liveNow": False, "panels": panels, "refresh": "10s", "schemaVersion": 38, "style": "dark",
        "tags": ["karvo", "node", "monitoring"], "templating": {"list": [variable]},
        "time": {"from": "now-1h", "to": "now"}, "timepicker": {}, "timezone": "",
        "title": f"Karvo Node - {node_id}", "uid": f"karvo-{node_id}", "version": 1, "weekStart": "",
    }


def render(node_id):
    """The text karvo must write: sorted keys, two-space indentation, non-ASCII as it is."""
    return json.dumps(dashboard(node_id), indent=2, sort_keys=True, ensure_ascii=False)


if __name__ == "__main__":
    sys.stdout.write(render(sys.argv[1]))
