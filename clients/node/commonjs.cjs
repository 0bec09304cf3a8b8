// What require("quorvane") loads where Node.js cannot require() an ES module (before 20.19 and
// 22.12): the package is an ES module only, so that a tool never holds two copies of its classes,
// and this says how to load it instead of leaving the tool with an unexplained failure.
"use strict";

const error = new Error(
  `quorvane is an ES module, and require() in this Node.js (${process.version}) does not load ` +
    'ES modules: load it with `const { Client } = await import("quorvane");` (in an async ' +
    "function, or at the top of an .mjs file), or use Node.js 20.19, 22.12 or later, whose " +
    "require() loads it (unless --no-experimental-require-module turns that off)",
);
error.code = "ERR_REQUIRE_ESM";
throw error;
