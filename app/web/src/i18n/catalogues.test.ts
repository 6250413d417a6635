import { describe, expect, test } from 'vitest';
import { en } from './en';
import { CATALOGUES, LANGUAGES } from './translate';

const englishKeys = Object.keys(en).sort();

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
}

// The English texts that other parts of the system and the person rely on
// word for word.
const FIXED_ENGLISH: [string, string][] = [
  ["nav.reviewWaiting", "Review, {count} waiting"],
  ["rail.noPhone", "No phone connected"],
  ["rail.phones_one", "{count} phone connected"],
  ["rail.phones_other", "{count} phones connected"],
  ["sub.photos", "Choose the folders you want to sort. Your originals stay on this computer."],
  ["sub.review", "See what your phone chose. Nothing changes until you say so."],
  ["browser.photos", "Open the desktop app to choose folders."],
  ["common.working", "Working…"],
  ["photos.count_one", "{count} photo"],
  ["photos.count_other", "{count} photos"],
  ["photos.inFolder", "Photos in {name}"],
  ["photos.neverChanged", "Your originals are never changed here."],
  ["photos.skipped", "Some files could not be shown."],
  ["photos.truncated", "Only the first {count} photos are shown."],
  ["photos.none", "No photos found here. Choose another folder, or check again after adding photos."],
  ["photos.inspect", "Inspect {name}"],
  ["photos.more", "Show more photos ({count} remaining)"],
  ["photos.errRestore", "Your folders could not be restored. Please choose them again."],
  ["photos.errOpen", "The folder could not be opened. Choose it again to restore access."],
  ["photos.errChoose", "This folder can't be opened. Choose a folder on this computer, not on a network or shared drive."],
  ["photos.removeTitle", "Remove \"{name}\"?"],
  ["photos.removeMessage", "This folder will be closed in the app and phones will no longer see it. Your photos stay exactly where they are."],
  ["photos.newFolderTitle", "New folder in \"{name}\""],
  ["photos.folderNameHint", "Your phone can move photos into this folder. Up to 100 characters."],
  ["photos.created", "Folder {name} created. Your phone can use it now."],
  ["photos.errSettings", "Settings could not be opened."],
  ["photos.errNameInvalid", "Choose a different name. Avoid slashes, a leading dot or a trailing dot."],
  ["photos.errNameExists", "A folder or file with this name already exists."],
  ["photos.errCreate", "The folder could not be created."],
  ["preview.unavailable", "Preview unavailable. Try checking the folder again."],
  ["preview.note", "Preview only · Original unchanged"],
  ["pair.chooseFirstBody", "Your phone can only sort the folders you choose on this computer."],
  ["pair.intro", "Open Sorvane on your phone, then scan the code shown here. Your phone and this computer must be on the same Wi-Fi."],
  ["pair.noWifi", "Connect this computer to Wi-Fi, the same network as your phone, then try again."],
  ["pair.qrLabel", "Pairing code. Scan it with the Sorvane app on your phone."],
  ["pair.qrFailed", "This code could not be shown. Try making a new code."],
  ["pair.codeFor", "Code works for {time}"],
  ["pair.willSee", "Your phone will see: {folders}"],
  ["pair.troubleBody", "Put your phone and this computer on the same Wi-Fi. Turn off any VPN on both. Guest Wi-Fi often blocks this, so use your home Wi-Fi."],
  ["pair.expiredTitle", "This code has expired"],
  ["pair.pairedToday", "Paired today"],
  ["pair.pairedOn", "Paired {date}"],
  ["pair.canSee", "Can see: {folders}"],
  ["pair.nothing", "nothing"],
  ["pair.removeTitle", "Remove {name}?"],
  ["pair.removeMessage", "This phone will no longer be able to see your photos. You can connect it again anytime."],
  ["pair.errGeneral", "Something went wrong. Please close and reopen the app."],
  ["pair.errStart", "We could not start connecting. Please try again."],
  ["pair.errStop", "That did not work. Try again."],
  ["pair.errRemove", "That phone could not be removed. Try again."],
  ["session.for", "Session for {name}"],
  ["session.choices_one", "{count} choice to review"],
  ["session.choices_other", "{count} choices to review"],
  ["session.noDestinations", "{name} has no subfolders yet. Create one on this computer so photos can be moved into it."],
  ["session.reviewIntro", "Nothing has changed yet. Look over your choices below."],
  ["session.noChoices", "No phone choices yet. Photos you sort on your phone will show up here."],
  ["session.apply_one", "Apply {count} change"],
  ["session.apply_other", "Apply {count} changes"],
  ["session.applyTrash", "(move {count} to Trash)"],
  ["session.confirmTitle_one", "Apply this change now?"],
  ["session.confirmTitle_other", "Apply these {count} changes now?"],
  ["session.confirmNote", "Photos marked for Trash move to the Trash, and you can undo this from History. Nothing is deleted permanently."],
  ["session.leftAlone", "Photos you kept in place need no change."],
  ["session.errLoad", "This folder could not be loaded."],
  ["session.errDiscard", "That choice could not be removed."],
  ["session.errApply", "The changes could not be applied. Nothing was changed."],
  ["session.itemApplied", "Done."],
  ["session.itemAlready", "This was already done."],
  ["session.itemFailed", "This one needs your attention. Nothing was lost."],
  ["action.trash", "Queued for Trash"],
  ["action.skip", "Skipped · no change"],
  ["action.move", "Move to {name}"],
  ["action.keep", "Kept in place"],
  ["history.trashNote", "Deleted photos go to your computer’s Trash. Undo puts a photo back while it is still there. If it is not, open the Trash and move the file back yourself."],
  ["history.more", "Show more ({count} remaining)"],
  ["history.errOpenTrash", "The Trash could not be opened."],
  ["history.empty", "No changes yet. Browsing creates previews only. No photo has been moved or deleted."],
  ["history.pending", "Waiting for review"],
  ["history.approved", "Approved · not applied"],
  ["history.in_flight", "Interrupted"],
  ["history.applied", "Done"],
  ["history.needs_attention", "Needs attention"],
  ["history.undone", "Undone"],
  ["history.aFolder", "a folder"],
  ["history.trashed", "Moved to Trash"],
  ["history.moved", "Moved to {name}"],
  ["history.noChange", "No change"],
  ["history.folderClosed", "folder is closed"],
  ["history.findInTrash", "If Undo is not available, you can find this photo in your Trash."],
  ["history.readd", "Add this photo folder again on the Photos screen to undo or check this change."],
  ["history.replyUndone", "Done. The photo is back where it was."],
  ["history.replyApplied", "Done. The change is complete."],
  ["history.replyRetry", "That did not finish. You can try again."],
  ["history.replyOther", "This needs your attention. Nothing was lost."],
  ["history.errLoad", "Your history could not be loaded."],
  ["history.errAct", "That could not be completed. Nothing was changed."],
  ["info.undo", "Most changes can be undone from History."],
  ["info.version", "Version {version} · Build {build}"],
  ["info.trash", "Deleted photos go to the Trash. Nothing is deleted for good."],
  ["info.review", "Nothing changes until you review it."],
];

describe('catalogues', () => {
  test('English holds the 175 keys', () => {
    expect(englishKeys).toHaveLength(175);
  });

  test.each(LANGUAGES)('%s holds exactly the English keys, none empty', (language) => {
    const catalogue = CATALOGUES[language] as Record<string, string>;
    expect(Object.keys(catalogue).sort()).toEqual(englishKeys);
    for (const key of englishKeys) expect(catalogue[key].trim(), key).not.toBe('');
  });

  test.each(LANGUAGES)('%s carries the same placeholders as English in every text', (language) => {
    const catalogue = CATALOGUES[language] as Record<string, string>;
    const mismatched = englishKeys.filter((key) => placeholders(catalogue[key]).join() !== placeholders((en as Record<string, string>)[key]).join());
    expect(mismatched).toEqual([]);
  });

  test('plural families have both forms and no bare key', () => {
    const families = ['rail.phones', 'photos.count', 'session.choices', 'session.apply', 'session.confirmTitle'];
    for (const family of families) {
      expect(englishKeys).toContain(`${family}_one`);
      expect(englishKeys).toContain(`${family}_other`);
      expect(englishKeys).not.toContain(family);
    }
    expect(englishKeys.filter((k) => /_(one|other)$/.test(k))).toHaveLength(families.length * 2);
  });

  test.each(FIXED_ENGLISH)('English %s reads exactly as fixed', (key, text) => {
    expect((en as Record<string, string>)[key]).toBe(text);
  });

  test.each(LANGUAGES)('%s names the product Sorvane where a text names it', (language) => {
    const catalogue = CATALOGUES[language];
    for (const key of ['pair.intro', 'pair.qrLabel', 'photos.diskAccessBody'] as const) expect(catalogue[key]).toContain('Sorvane');
  });

  // The Trash is the system's named place and History and Photos are the
  // rail's screens: wherever English names one of them, every language names
  // it the same way, as the system and the rail do.
  const TRASH: Record<(typeof LANGUAGES)[number], string> = { en: 'Trash', fr: 'Corbeille', de: 'Papierkorb', es: 'Papelera', pt: 'Lixeira' };
  test.each(LANGUAGES)('%s names the Trash and the screens as the system and the rail do', (language) => {
    const catalogue = CATALOGUES[language] as Record<string, string>;
    const english = en as Record<string, string>;
    const misnamed: string[] = [];
    for (const key of englishKeys) {
      if (english[key].includes('Trash') && !catalogue[key].includes(TRASH[language])) misnamed.push(key);
      if (english[key].includes('from History') && !catalogue[key].includes(catalogue['nav.history'])) misnamed.push(key);
      if (english[key].includes('Photos screen') && !catalogue[key].includes(catalogue['nav.photos'])) misnamed.push(key);
    }
    expect(misnamed).toEqual([]);
  });

  test('German calls the phone app the Sorvane-App', () => {
    expect(CATALOGUES.de['pair.qrLabel']).toContain('Sorvane-App');
  });

  test.each(LANGUAGES.filter((l) => l !== 'en'))('%s is translated, not copied from English', (language) => {
    const catalogue = CATALOGUES[language] as Record<string, string>;
    // Only names, numbers and a few words that every language shares may match.
    const same = englishKeys.filter((key) => catalogue[key] === (en as Record<string, string>)[key]);
    expect(same.length).toBeLessThan(8);
  });
});
