import { useLayoutEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { errorText, invoke } from '../../shell';
import type { ImageInfo, PreviewInfo } from '../../types';
import { ZoomViewer } from './ZoomViewer';

// Thumbnails are asked for only once they come within this distance (in
// pixels) of the visible area, so a large folder does not decode every
// preview at once.
export const NEAR_VIEW_PX = 100;

type State = { kind: 'loading' } | { kind: 'failed'; detail?: string } | { kind: 'shown'; preview: PreviewInfo };
const LOADING: State = { kind: 'loading' };

// Whether the element lies within NEAR_VIEW_PX of the viewport, as the
// observer below would report it (the page itself scrolls; no inner
// container clips the grid).
function nearView(element: Element): boolean {
  const box = element.getBoundingClientRect();
  const { clientWidth, clientHeight } = document.documentElement;
  return box.bottom >= -NEAR_VIEW_PX && box.top <= clientHeight + NEAR_VIEW_PX && box.right >= -NEAR_VIEW_PX && box.left <= clientWidth + NEAR_VIEW_PX;
}

export function ImagePreview({ folderId, image, detail = false }: { folderId: string; image: ImageInfo; detail?: boolean }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  // Visible for good from the first moment the tile is near the visible area.
  const seen = useRef(detail);
  const [state, setState] = useState<State>(LOADING);

  // A layout effect, so that a tile laid out near the visible area asks in
  // the task that shows it, instead of a frame later when an observer first
  // reports; the others ask when the observer sees them. The ask itself
  // waits for the end of the commit, so that every tile of the page first
  // reads its place and then all send in one burst: chromium starts a burst
  // of requests in about half the time it takes when each request comes
  // between two reads of the layout.
  useLayoutEffect(() => {
    let current = true;
    let observer: IntersectionObserver | null = null;
    const ask = () => {
      if (!current) return;
      seen.current = true;
      invoke('image_preview', { folderId, imageId: image.id, detail }).then(
        (preview) => current && setState({ kind: 'shown', preview }),
        (error) => current && setState({ kind: 'failed', detail: errorText(error) }),
      );
    };
    setState(LOADING);
    const element = ref.current;
    if (detail || seen.current || !element || typeof IntersectionObserver === 'undefined' || nearView(element)) {
      queueMicrotask(ask);
    } else {
      observer = new IntersectionObserver(
        (entries) => {
          if (entries.some((e) => e.isIntersecting)) {
            observer?.disconnect();
            ask();
          }
        },
        { rootMargin: `${NEAR_VIEW_PX}px` },
      );
      observer.observe(element);
    }
    // An answer for a tile that is gone or now shows another image is dropped.
    return () => {
      current = false;
      observer?.disconnect();
    };
  }, [detail, folderId, image.id]);

  let body;
  if (state.kind === 'loading') {
    body = <span className="preview-status">{t('preview.loading')}</span>;
  } else if (state.kind === 'failed') {
    body = (
      <span className="preview-status failed" title={state.detail}>
        {t('preview.unavailable')}
      </span>
    );
  } else if (detail) {
    body = <ZoomViewer src={state.preview.dataUrl} alt={image.filename} width={state.preview.width} height={state.preview.height} />;
  } else {
    body = (
      <img
        className="thumbnail"
        src={state.preview.dataUrl}
        alt={image.filename}
        width={state.preview.width}
        height={state.preview.height}
        draggable={false}
      />
    );
  }

  return (
    <div ref={ref} className={detail ? 'preview detail' : 'preview'} data-state={state.kind}>
      {body}
    </div>
  );
}
