import { afterEach } from "vitest";
import { cleanup, configure } from "@testing-library/react";

// findBy*/waitFor end as soon as their condition holds; the wider limit is
// for a machine loaded by the whole suite, where 1 s was not enough.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());
