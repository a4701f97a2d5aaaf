// Drives `brenwick mcp serve` with the official TypeScript SDK client and
// prints one JSON report: what initialize, tools/list and the tool calls gave.
// Usage: node sdk_client.mjs <brenwick> <workspace> [--read-only]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [exe, workspace, ...rest] = process.argv.slice(2);
const readOnly = rest.includes("--read-only");
const transport = new StdioClientTransport({
  command: exe,
  args: ["--workspace", workspace, "mcp", "serve", ...(readOnly ? ["--read-only"] : [])],
  env: process.env,
  stderr: "pipe",
});
const client = new Client({ name: "sdk-client", version: "1.0.0" });
await client.connect(transport);
const report = { server: client.getServerVersion(), capabilities: client.getServerCapabilities() };
report.tools = (await client.listTools()).tools.map((t) => t.name);
const call = async (name, args) => {
  try {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError, text: r.content.map((c) => c.text).join("\n") };
  } catch (err) {
    return { rpcError: err.code, message: err.message };
  }
};
report.view = await call("view_file", { path: "hello.txt" });
report.unknown = await call("no_such_tool", {});
report.search = await call("find_files", { pattern: "key-" });
if (readOnly) {
  report.refused = {};
  for (const name of ["run_command", "write_file", "apply_patch", "git_action", "send_email", "fetch_web_page",
                      "bash", "mcp__other__tool"]) {
    report.refused[name] = await call(name, { command: "touch pwned", path: "pwned.txt", content: "x" });
  }
  report.selkra = await call("run_selkra", { code: "1", allow_fs: true });
  report.simulate = await call("simulate_trajectory", { test_cmd: "touch pwned" });
}
await client.close();
process.stdout.write(JSON.stringify(report) + "\n");
