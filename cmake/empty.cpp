// Keeps an area that has no sources yet a valid static library.
