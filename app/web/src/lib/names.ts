// The interface's own check of a new subfolder name, run before anything is
// sent. The desktop checks again and has the last word ("invalid_name").
export const FOLDER_NAME_MAX = 100;

// What the name field keeps of a typed or pasted text: its first 100
// characters. Counted in code points, as the check and the desktop count
// them (an input's own maxLength counts UTF-16 units, halving it for emoji).
export function clipFolderName(typed: string): string {
  const characters = [...typed];
  return characters.length > FOLDER_NAME_MAX ? characters.slice(0, FOLDER_NAME_MAX).join('') : typed;
}

// Answers the trimmed name, or null when the name cannot be used.
export function checkFolderName(typed: string): string | null {
  const name = typed.trim();
  const length = [...name].length; // code points, not UTF-16 units
  if (length === 0 || length > FOLDER_NAME_MAX) return null;
  if (name.startsWith('.')) return null;
  if (name.includes('/') || name.includes('\\')) return null;
  for (let i = 0; i < name.length; i++) {
    const unit = name.charCodeAt(i);
    if (unit < 32 || unit === 127) return null;
  }
  return name;
}
