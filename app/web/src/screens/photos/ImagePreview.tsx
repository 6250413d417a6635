import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { errorText, invoke } from '../../shell';
import type { ImageInfo, PreviewInfo } from '../../types';
import { ZoomViewer } from './ZoomViewer';

// Thumbnails are asked for only once they come within this distance of the
// visible area, so a large folder does not decode every preview at once.
export const NEAR_VIEW_MARGIN = '100px';

type State = { kind: 'loading' } | { kind: 'failed'; detail?: string } | { kind: 'shown'; preview: PreviewInfo };

export function ImagePreview({ folderId, image, detail = false }: { folderId: string; image: ImageInfo; detail?: boolean }) {
  const { t } = useI18n();
  const ref = useRef<HTMLDivElement>(null);
  const [visible, setVisible] = useState(detail);
  const [state, setState] = useState<State>({ kind: 'loading' });

  useEffect(() => {
    if (detail || visible) return;
    const element = ref.current;
    if (!element || typeof IntersectionObserver === 'undefined') {
      setVisible(true);
      return;
    }
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) {
          setVisible(true); // visible for good: scrolling away keeps it
          observer.disconnect();
        }
      },
      { rootMargin: NEAR_VIEW_MARGIN },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [detail, visible]);

  useEffect(() => {
    if (!visible && !detail) return;
    let current = true;
    setState({ kind: 'loading' });
    invoke('image_preview', { folderId, imageId: image.id, detail }).then(
      (preview) => current && setState({ kind: 'shown', preview }),
      (error) => current && setState({ kind: 'failed', detail: errorText(error) }),
    );
    // An answer for a tile that is gone or now shows another image is dropped.
    return () => {
      current = false;
    };
  }, [visible, detail, folderId, image.id]);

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
