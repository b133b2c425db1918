// Small facts about a rule's action that every editor of one shares.

// The actions that name a folder (or label).
export const needsFolder = (action) => action === "move_to_folder" || action === "label";

// Mark-as-read cycles: follow the global setting, then on, then off, then follow again.
export const nextMarkAsRead = (value) => (value === undefined || value === null ? true : value === true ? false : undefined);
