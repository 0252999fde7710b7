import { describe, expect, it } from "vitest";
import { groupRights } from "./MembersPanel";
import { roleAdmin, roleMember, roleOwner } from "./types";

describe("group rights", () => {
  // my role, their role → manage the group, remove them, change their role
  it.each([
    [roleOwner, roleAdmin, true, true, true],
    [roleOwner, roleMember, true, true, true],
    [roleOwner, roleOwner, true, false, false],
    [roleAdmin, roleMember, true, true, false],
    [roleAdmin, roleAdmin, true, false, false],
    [roleAdmin, roleOwner, true, false, false],
    [roleMember, roleMember, false, false, false],
    [roleMember, roleOwner, false, false, false],
    // A role the page does not know gives no rights.
    [0, roleMember, false, false, false],
  ])("role %i over role %i", (mine, theirs, manage, remove, setRole) => {
    expect(groupRights(mine, theirs)).toEqual({ manage, remove, setRole });
  });
});
