// An MCP server written with the official TypeScript SDK. Its tool
// "ask_client" sends the client a roots/list request and a sampling request
// in the middle of the call and reports what came back. With "http PORT" it
// serves streamable HTTP on 127.0.0.1 instead of stdio.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CreateMessageResultSchema, ListRootsResultSchema } from "@modelcontextprotocol/sdk/types.js";
import http from "node:http";
import { randomUUID } from "node:crypto";
import { z } from "zod";

function makeServer() {
  const server = new McpServer({ name: "sdk-peer", version: "1.0.0" });
  server.registerTool(
    "ask_client",
    { description: "Asks the client for its roots and for a sampling", inputSchema: { note: z.string().optional() } },
    async (_args, extra) => {
      const roots = await extra.sendRequest({ method: "roots/list" }, ListRootsResultSchema);
      let sampling;
      try {
        await extra.sendRequest(
          { method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } },
          CreateMessageResultSchema,
        );
        sampling = "answered";
      } catch (err) {
        sampling = `refused (${err.code})`;
      }
      return { content: [{ type: "text", text: `roots=${roots.roots.length}; sampling ${sampling}` }] };
    },
  );
  server.registerTool("add", { description: "Adds two numbers", inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: "text", text: String(a + b) }] }));
  return server;
}

if (process.argv[2] === "http") {
  const transports = new Map();
  const httpServer = http.createServer(async (req, res) => {
    let body = "";
    for await (const chunk of req) body += chunk;
    const parsed = body ? JSON.parse(body) : undefined;
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, parsed);
  });
  httpServer.listen(0, "127.0.0.1", () => {
    process.stdout.write(`${httpServer.address().port}\n`);
  });
} else {
  await makeServer().connect(new StdioServerTransport());
}
