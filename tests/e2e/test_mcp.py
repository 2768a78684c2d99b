"""The MCP page in the real window, against the real MCP mode of the product driven by the npm MCP
client: an action request appears with its arguments, approving it runs it and gives the agent
its result, denying another gives the agent the denial, and the audit log lists both."""

import json
import os
import shutil
import subprocess
import time
import unittest

from traffic_harness import TrafficCase

PRODUCT = os.environ.get("TAMBERLOW_E2E_PRODUCT", "")
AGENT = os.path.join(os.path.dirname(__file__), "..", "integration", "mcp", "agent.mjs")

# The audit rows shown: [tool, client, outcome, approval, error].
AUDIT = """return [...document.querySelectorAll('[data-screen=mcp] [data-audit]')]
  .map((r) => [...r.children].slice(1, 6).map((c) => c.textContent));"""


class McpTest(TrafficCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if not PRODUCT or not os.path.exists(PRODUCT) or shutil.which("node") is None:
            raise unittest.SkipTest("needs the product build and node")
        super().setUpClass()

    def setUp(self):
        self.dismiss_failure()
        self.session.click("[data-section=mcp]")
        self.session.wait_for("document.querySelector('[data-screen=mcp] [data-field=snippet]')")

    def agent(self, tool, arguments):
        """The npm MCP client, started on the window's data root, calling one tool."""
        return subprocess.Popen(["node", AGENT, PRODUCT, self.data_root, tool, json.dumps(arguments)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def answer(self, process):
        out, err = process.communicate(timeout=200)
        self.assertEqual(process.returncode, 0, err)
        return json.loads(out.strip().splitlines()[-1])

    def waiting_in_core(self, name, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            for a in self.invoke_ok("list_mcp_approvals"):
                if json.loads(a["argumentsJson"]).get("name") == name:
                    return a
            self.assertLess(time.monotonic(), deadline, f"no approval request for {name}")
            time.sleep(0.05)

    def card(self, approval_id):
        return f"[data-screen=mcp] [data-approval=\"{approval_id}\"]"

    def shown(self, approval):
        start = time.monotonic()
        self.session.wait_for(f"document.querySelector({self.card(approval['id'])!r})")
        return time.monotonic() - start

    def test_1_the_configuration_is_the_command_line_to_paste(self):
        config = self.invoke_ok("get_mcp_config")
        snippet = self.js("return document.querySelector('[data-screen=mcp] [data-field=snippet]').textContent")
        self.assertEqual(json.loads(snippet), {"command": config["command"], "args": config["args"]})
        self.assertEqual(self.js("return [...document.querySelectorAll('[data-field=action-tools] code')]"
                                 ".map((c) => c.textContent)"), config["actionTools"])
        self.assertEqual(self.js("return document.querySelector('[data-field=note]').textContent"),
                         config["note"])

    def test_2_an_approved_action_runs_and_a_denied_one_is_refused(self):
        arguments = {"name": "agent mock", "matchUrlContains": "/agent-mock", "status": 201,
                     "body": "<b>not markup</b>"}
        approved = self.agent("create_mock_rule", arguments)
        request = self.waiting_in_core("agent mock")
        self.assertLess(self.shown(request), 1.0)
        card = self.card(request["id"])
        self.assertEqual(self.js(f"return document.querySelector({card!r} + ' .mcp-tool').textContent"),
                         "create_mock_rule")
        self.assertEqual(self.js(f"return document.querySelector({card!r} + ' .mcp-arguments').textContent"),
                         json.dumps(json.loads(request["argumentsJson"]), indent=2))
        self.assertEqual(self.js(f"return document.querySelector({card!r} + ' .mcp-arguments b')"), None)
        self.session.click(card + " button[name=approve]")
        result = self.answer(approved)
        self.assertFalse(result.get("isError", False), result)
        self.session.wait_for(
            f"document.querySelector('[data-decided=\"{request['id']}\"][data-state=executed]')")
        rules = [r for r in self.invoke_ok("list_rules") if r["name"] == "agent mock"]
        self.assertEqual(len(rules), 1, rules)
        self.assertIn(rules[0]["id"], result["content"][0]["text"])
        # The rules screen lists it.
        self.session.click("[data-section=rules]")
        self.session.wait_for("document.querySelector('.rules-row[data-name=\"agent mock\"]')")
        self.session.click("[data-section=mcp]")
        self.session.wait_for("document.querySelector('[data-screen=mcp]')")

        denied = self.agent("create_mock_rule", {**arguments, "name": "agent mock denied"})
        request = self.waiting_in_core("agent mock denied")
        self.shown(request)
        self.session.click(self.card(request["id"]) + " button[name=deny]")
        result = self.answer(denied)
        self.assertTrue(result["isError"])
        self.assertEqual(result["content"][0]["text"], "MCP action was denied")
        self.assertEqual([r["name"] for r in self.invoke_ok("list_rules")], ["agent mock"])

        # Newest first: each call's queued row, then the desktop's decision on it.
        self.session.wait_for("document.querySelectorAll('[data-screen=mcp] [data-audit]').length >= 4")
        client = "tamberlow-e2e-agent"
        self.assertEqual(self.js(AUDIT), [
            ["create_mock_rule", client, "denied", "denied", ""],
            ["create_mock_rule", client, "pending", "—", ""],
            ["create_mock_rule", client, "success", "approved", ""],
            ["create_mock_rule", client, "pending", "—", ""],
        ])


if __name__ == "__main__":
    unittest.main()
