// Reads the page's sources for every use of another area's registered services: each
// member read through serviceFor(name), whether straight on the call, through a variable
// or through a local or imported function that hands the service back, and each call of
// such a member with its arguments. The test matches them against what the areas really
// register, so a call in a shape the other area does not have fails here, not in the window.
import { transformSync } from "esbuild";
import { parseAst } from "rollup/parseAst";
import { dirname, join, normalize } from "node:path";

const FUNCTION_TYPES = new Set(["FunctionDeclaration", "FunctionExpression", "ArrowFunctionExpression"]);

function parseSource(path, text) {
  const code = /\.jsx$/.test(path) ? transformSync(text, { loader: "jsx", jsx: "automatic" }).code : text;
  return { ast: parseAst(code), code };
}

const literalString = (node) => (node?.type === "Literal" && typeof node.value === "string" ? node.value : null);
const keyName = (prop) => (prop.computed ? null : prop.key.type === "Identifier" ? prop.key.name : literalString(prop.key));

class Scope {
  constructor(parent = null) {
    this.parent = parent;
    this.names = new Map();
  }
  get(name) {
    for (let s = this; s; s = s.parent) if (s.names.has(name)) return s.names.get(name);
    return undefined;
  }
}

// One pass over a module. `functions` maps "path#name" of every function found so far that
// returns a service to that service reference ({service, path}); `record` receives uses.
function walkModule(file, ast, functions, record) {
  const top = new Scope();
  // Declarations are hoisted: a function found in an earlier pass is known from the start.
  for (const [key, fn] of functions) if (key.startsWith(`${file}#`)) top.names.set(key.slice(file.length + 1), { fn });
  for (const node of ast.body) {
    if (node.type !== "ImportDeclaration") continue;
    const target = normalize(join(dirname(file), node.source.value)).split("\\").join("/");
    for (const spec of node.specifiers) {
      if (spec.type !== "ImportSpecifier") continue;
      const ref = functions.get(`${target}#${spec.imported.name}`);
      if (ref) top.names.set(spec.local.name, { fn: ref });
    }
  }
  const seen = new Set();
  const use = (node, entry) => {
    const key = `${node.start}:${entry.call ? "call" : "read"}`;
    if (seen.has(key)) return;
    seen.add(key);
    record?.({ file, ...entry });
  };

  // The service reference an expression evaluates to, or null.
  function ref(node, scope) {
    if (!node) return null;
    switch (node.type) {
      case "CallExpression": {
        if (node.callee.type === "Identifier" && node.callee.name === "serviceFor") {
          const name = literalString(node.arguments[0]);
          return name ? { service: name, path: [] } : null;
        }
        if (node.callee.type === "Identifier") return scope.get(node.callee.name)?.fn ?? null;
        return null;
      }
      case "Identifier":
        return scope.get(node.name)?.ref ?? null;
      case "LogicalExpression":
        return ref(node.left, scope) ?? ref(node.right, scope);
      case "ConditionalExpression":
        return ref(node.consequent, scope) ?? ref(node.alternate, scope);
      case "ChainExpression":
        return ref(node.expression, scope);
      case "MemberExpression": {
        if (node.computed) return null;
        const base = ref(node.object, scope);
        if (!base) return null;
        const out = { service: base.service, path: [...base.path, node.property.name] };
        use(node, { service: out.service, path: out.path });
        return out;
      }
      default:
        return null;
    }
  }

  function bindPattern(pattern, value, scope) {
    if (!pattern) return;
    if (pattern.type === "Identifier") {
      if (value) scope.names.set(pattern.name, { ref: value });
      else scope.names.set(pattern.name, {}); // shadows an outer binding
    } else if (pattern.type === "AssignmentPattern") {
      bindPattern(pattern.left, value ?? ref(pattern.right, scope), scope);
    } else if (pattern.type === "ObjectPattern") {
      for (const prop of pattern.properties) {
        if (prop.type === "RestElement") continue;
        const name = keyName(prop);
        let member = null;
        if (value && name) {
          member = { service: value.service, path: [...value.path, name] };
          use(prop, { service: member.service, path: member.path });
        }
        bindPattern(prop.value, member, scope);
      }
    } else if (pattern.type === "ArrayPattern") {
      for (const el of pattern.elements) bindPattern(el, null, scope);
    }
  }

  function walkFunction(node, scope, name) {
    const inner = new Scope(scope);
    for (const p of node.params) bindPattern(p, null, inner);
    const fnInfo = { returns: null };
    if (node.body.type === "BlockStatement") walk(node.body, inner, fnInfo);
    else {
      walk(node.body, inner, fnInfo);
      fnInfo.returns ??= ref(node.body, inner);
    }
    if (name && fnInfo.returns) {
      scope.names.set(name, { fn: fnInfo.returns });
      if (scope === top) functions.set(`${file}#${name}`, fnInfo.returns);
    }
  }

  function walk(node, scope, fnInfo) {
    if (!node || typeof node.type !== "string") return;
    if (FUNCTION_TYPES.has(node.type)) {
      walkFunction(node, scope, node.id?.name);
      return;
    }
    switch (node.type) {
      case "VariableDeclaration":
        for (const d of node.declarations) {
          if (d.init && FUNCTION_TYPES.has(d.init.type) && d.id.type === "Identifier") {
            walkFunction(d.init, scope, d.id.name);
            continue;
          }
          walk(d.init, scope, fnInfo);
          bindPattern(d.id, ref(d.init, scope), scope);
        }
        return;
      case "ReturnStatement":
        walk(node.argument, scope, fnInfo);
        if (fnInfo && !fnInfo.returns) fnInfo.returns = ref(node.argument, scope);
        return;
      case "CallExpression": {
        const callee = node.callee.type === "ChainExpression" ? node.callee.expression : node.callee;
        const target = ref(callee, scope);
        if (target) use(node, { service: target.service, path: target.path, call: node.arguments, code: node });
        break;
      }
      case "MemberExpression":
        ref(node, scope);
        break;
      default:
        break;
    }
    for (const [k, v] of Object.entries(node)) {
      if (k === "type" || k === "start" || k === "end") continue;
      if (Array.isArray(v)) for (const c of v) walk(c, scope, fnInfo);
      else if (v && typeof v.type === "string") walk(v, scope, fnInfo);
    }
  }

  walk(ast, top, null);
}

// Every use of a registered service in the given sources ({path, text}).
export function crossAreaUses(sources) {
  const parsed = sources.map((s) => ({ path: s.path, ...parseSource(s.path, s.text) }));
  const functions = new Map();
  // Functions that hand a service back can be imported by other modules: settle them first.
  for (let round = 0; round < 3; round++) for (const p of parsed) walkModule(p.path, p.ast, functions, null);
  const uses = [];
  for (const p of parsed) walkModule(p.path, p.ast, functions, (u) => uses.push({ ...u, source: p.code }));
  return uses;
}

// ---- matching against the registered implementations --------------------------------

function paramsOf(fn) {
  const src = Function.prototype.toString.call(fn);
  if (/^class\b/.test(src) || /\[native code\]/.test(src)) return null;
  for (const wrapped of [`(${src})`, `({${src}})`]) {
    try {
      const ast = parseAst(wrapped);
      const expr = ast.body[0].expression;
      const f = expr.type === "ObjectExpression" ? expr.properties[0].value : expr;
      if (f && FUNCTION_TYPES.has(f.type)) return { params: f.params, usesArguments: /\barguments\b/.test(src) };
    } catch {
      // try the next form
    }
  }
  return null;
}

const describe = (u) => `${u.file}: ${u.service}${u.path.length ? `.${u.path.join(".")}` : ""}`;

function argumentFaults(u, fn) {
  const info = paramsOf(fn);
  if (!info) return [];
  const out = [];
  const { params } = info;
  const args = u.call;
  const hasRest = params.some((p) => p.type === "RestElement");
  if (!args.some((a) => a.type === "SpreadElement") && args.length > params.length && !hasRest && !info.usesArguments) {
    out.push(`${describe(u)} is given ${args.length} argument(s) but takes ${params.length}`);
  }
  args.forEach((arg, i) => {
    let param = params[i];
    if (param?.type === "AssignmentPattern") param = param.left;
    if (param?.type === "ObjectPattern") {
      const keys = new Set(param.properties.map((p) => (p.type === "RestElement" ? null : keyName(p))).filter(Boolean));
      const open = param.properties.some((p) => p.type === "RestElement");
      if (arg.type === "ObjectExpression" && !open) {
        for (const prop of arg.properties) {
          const k = prop.type === "Property" ? keyName(prop) : null;
          if (k && !keys.has(k)) out.push(`${describe(u)} is given {${k}} but reads only {${[...keys].join(", ")}}`);
        }
      } else if (arg.type === "Identifier" && keys.has(arg.name)) {
        out.push(`${describe(u)} is given ${arg.name} by itself but takes one object {${[...keys].join(", ")}}`);
      } else if (arg.type === "Literal" || arg.type === "TemplateLiteral") {
        out.push(`${describe(u)} is given a plain value as argument ${i + 1} but takes one object {${[...keys].join(", ")}}`);
      }
    } else if (param?.type === "Identifier") {
      const inner = arg.type === "ChainExpression" ? arg.expression : arg;
      if (inner.type === "MemberExpression" && !inner.computed && inner.property.name === "id" && !/ids?$/i.test(param.name)) {
        out.push(`${describe(u)} is given an id as argument ${i + 1} but takes ${param.name}`);
      }
    }
  });
  return out;
}

// An object member `somethingId: something`: the whole object where its id is asked for.
function wholeObjectForId(u) {
  const out = [];
  for (const arg of u.call ?? []) {
    if (arg.type !== "ObjectExpression") continue;
    for (const prop of arg.properties) {
      const k = prop.type === "Property" ? keyName(prop) : null;
      if (k && /.Id$/.test(k) && prop.value.type === "Identifier" && prop.value.name === k.slice(0, -2)) {
        out.push(`${describe(u)} is given the whole ${prop.value.name} as ${k}`);
      }
    }
  }
  return out;
}

// The faults of the uses against `lookup(name)` (the registered service, or null).
export function crossAreaFaults(uses, lookup) {
  const faults = [];
  for (const u of uses) {
    let cur = lookup(u.service);
    if (cur === null || cur === undefined) {
      faults.push(`${u.file}: no area registers the service ${u.service}`);
      continue;
    }
    let missing = null;
    for (const m of u.path) {
      if (cur === null || cur === undefined || (typeof cur !== "object" && typeof cur !== "function")) break;
      if (!(m in cur)) {
        missing = m;
        break;
      }
      cur = cur[m];
    }
    if (missing) {
      faults.push(`${describe(u)}: the service ${u.service} has no member ${missing}`);
      continue;
    }
    if (u.call) {
      if (typeof cur === "function") faults.push(...argumentFaults(u, cur));
      faults.push(...wholeObjectForId(u));
    }
  }
  return [...new Set(faults)];
}

// The names passed to slotFor("...") in the sources.
export function slotNamesUsed(sources) {
  const out = [];
  for (const { path, text } of sources) {
    for (const m of text.matchAll(/\bslotFor\(\s*["']([^"']+)["']\s*\)/g)) out.push({ file: path, name: m[1] });
  }
  return out;
}
