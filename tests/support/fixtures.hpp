// Test fixtures: synthesized audio encoded into MPEG files, and helpers to run the player.
#pragma once
