// A local SMTP submission server for the sending tests, on loopback only.
// Usage: node server.js <config.json>. The config names the certificate, the log file
// (one JSON line per delivered message or login attempt), the host and the behaviour:
//   { host, cert, key, log, user, password, starttls: true, methods: ["PLAIN","LOGIN"],
//     stall: false }
// Prints "READY <port>" once listening.
"use strict";
const fs = require("fs");
const { SMTPServer } = require("smtp-server");

const cfg = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const record = (obj) => fs.appendFileSync(cfg.log, JSON.stringify(obj) + "\n");

const server = new SMTPServer({
  secure: false,
  key: fs.readFileSync(cfg.key),
  cert: fs.readFileSync(cfg.cert),
  hideSTARTTLS: !cfg.starttls,
  authMethods: cfg.methods,
  allowInsecureAuth: false,
  logger: false,
  onAuth(auth, session, cb) {
    record({ kind: "auth", method: auth.method, tls: !!session.secure, user: auth.username });
    if (auth.username === cfg.user && auth.password === cfg.password) return cb(null, { user: auth.username });
    return cb(new Error("Invalid username or password"));
  },
  onMailFrom(address, session, cb) {
    if (cfg.stall) return; // never answers: the client's time-out has to end the wait
    cb();
  },
  onData(stream, session, cb) {
    const chunks = [];
    stream.on("data", (c) => chunks.push(c));
    stream.on("end", () => {
      record({
        kind: "message",
        tls: !!session.secure,
        user: session.user,
        from: session.envelope.mailFrom && session.envelope.mailFrom.address,
        to: session.envelope.rcptTo.map((r) => r.address),
        data: Buffer.concat(chunks).toString("base64"),
      });
      cb(null, "queued");
    });
  },
});
server.on("error", (e) => process.stderr.write(String(e) + "\n"));
server.listen(0, cfg.host, () => process.stdout.write(`READY ${server.server.address().port}\n`));
// Never outlive the test that started it.
setTimeout(() => process.exit(0), 120000).unref();
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
