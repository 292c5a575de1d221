// Exercises the command bridge from the page; the test calls window.runBridgeChecks()
// and compares what it returns.
const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );

window.moduleRan = true;

window.runBridgeChecks = async () => {
  const invoke = window.__qorvane.invoke;
  const names = ["get_overview", "login", "logout", "connect", "disconnect", "list_servers",
                 "set_kill_switch", "get_autostart", "set_autostart"];
  const results = {};
  // Every command at once: the answers come back on other threads and out of order.
  const all = await Promise.all(names.map((n) => settle(invoke(n, { serverId: undefined, n: 1 }))));
  names.forEach((n, i) => { results[n] = all[i]; });
  results.unknown = await settle(invoke("Get_overview"));
  results.objectError = await settle(invoke("fail_object"));
  results.stringError = await settle(invoke("fail_string"));
  results.acl = await settle(invoke("plugin:window|set_size", {}));
  results.allowedPlugin = await settle(invoke("plugin:window|inner_size", {}));
  results.raw = await settle(invoke("echo", new Uint8Array([1, 2, 3])));
  results.echo = await settle(invoke("echo", { a: undefined, b: null, c: "x" }));
  // A message without the token, straight to the handler.
  results.noToken = await settle(
    window.webkit.messageHandlers.bridge.postMessage({ token: "guess", text: JSON.stringify({ cmd: "echo" }) })
      .then((answer) => JSON.parse(answer)),
  );
  // Navigation away and new windows are refused.
  results.opened = window.open("https://example.invalid/") === null;
  window.location.href = "https://example.invalid/";
  await new Promise((resolve) => setTimeout(resolve, 300));
  results.location = window.location.href;
  results.inlineScriptRan = window.inlineScriptRan === true;
  const frame = document.getElementById("frame");
  results.frameHasBridge = !!(frame.contentWindow && frame.contentWindow.__qorvane);
  const response = await fetch("/assets/test.js");
  results.csp = response.headers.get("content-security-policy");
  results.nosniff = response.headers.get("x-content-type-options");
  results.jsType = response.headers.get("content-type");
  results.fallbackType = (await fetch("/x.js")).headers.get("content-type");
  return JSON.stringify(results);
};
