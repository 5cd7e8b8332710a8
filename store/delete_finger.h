#pragma once

// The Qt warning of a delete or rename that finds no finger name file.
void warnNoFingerFile();
