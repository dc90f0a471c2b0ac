// Pure logic of the station panels (no page, no program calls). Loaded before
// app.js; its operations arrive with the station view.
'use strict';
