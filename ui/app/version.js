// The application version, fixed at build time from the project VERSION in CMakeLists.txt.
/* global __APP_VERSION__ */
export const APP_VERSION = typeof __APP_VERSION__ === "string" ? __APP_VERSION__ : "0.0.0";
