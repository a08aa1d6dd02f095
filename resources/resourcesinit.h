#pragma once

// Makes the built-in pictures and theme files (":/filemanager/mimetypes/...",
// ":/filemanager/customtheme/...") available. A static library's resources are not registered
// on their own: call this once from main() or a test before the paths are used. Safe to call
// again.
void initKestromResources();
