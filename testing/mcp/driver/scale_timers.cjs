// Preloaded by the driver tests (node --require): every timer delay is divided by
// ZARN_DRIVER_TIME_SCALE, so that the five-minute idle expiry passes in milliseconds.
'use strict';
const scale = Number(process.env.ZARN_DRIVER_TIME_SCALE || '1');
const original = global.setTimeout;
global.setTimeout = (callback, delay, ...rest) => original(callback, Math.ceil((delay || 0) / scale), ...rest);
