// The sysop's chat with the caller (ALT-C): both sides type on one screen, each in a colour.
#pragma once

void SysopChat();
