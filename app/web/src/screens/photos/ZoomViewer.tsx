import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { useI18n } from '../../i18n/I18nProvider';
import { IconButton } from '../../components/IconButton';
import { FitIcon, MinusIcon, PlusIcon } from '../../components/icons';
import { formatPercent } from '../../lib/format';
import {
  MAX_SCALE,
  MIN_SCALE,
  REST,
  clampOffset,
  fitScale,
  panBy,
  scalePercent,
  toggleZoom,
  wheelZoomFactor,
  zoomIn,
  zoomKeyAction,
  zoomOut,
  zoomTo,
  type Geometry,
  type Point,
  type View,
} from '../../lib/zoom';

// WebKit's trackpad pinch events; other engines send ctrl+wheel instead.
interface GestureEvent extends UIEvent {
  scale: number;
  clientX: number;
  clientY: number;
}

export function ZoomViewer({ src, alt, width, height }: { src: string; alt: string; width: number; height: number }) {
  const { t, language } = useI18n();
  const stageRef = useRef<HTMLDivElement>(null);
  const [stage, setStage] = useState({ width: 0, height: 0 });
  const [view, setView] = useState<View>(REST);
  const viewRef = useRef(view);
  viewRef.current = view;
  const geometry: Geometry = { stageWidth: stage.width, stageHeight: stage.height, imageWidth: width, imageHeight: height };
  const geometryRef = useRef(geometry);
  geometryRef.current = geometry;
  const drag = useRef<{ id: number; x: number; y: number } | null>(null);
  const gestureStart = useRef(1);

  useEffect(() => {
    const element = stageRef.current;
    if (!element) return;
    const measure = () => setStage({ width: element.clientWidth, height: element.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // A new stage size may leave the offset outside the image's edges.
  useEffect(() => {
    setView((v) => clampOffset(v, geometryRef.current));
  }, [stage.width, stage.height]);

  const pointFrom = useCallback((clientX: number, clientY: number): Point => {
    const rect = stageRef.current!.getBoundingClientRect();
    return { x: clientX - rect.left - rect.width / 2, y: clientY - rect.top - rect.height / 2 };
  }, []);

  useEffect(() => {
    const element = stageRef.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      event.preventDefault(); // the page never scrolls under the stage
      const g = geometryRef.current;
      if (event.ctrlKey) {
        const about = pointFrom(event.clientX, event.clientY);
        setView((v) => zoomTo(v, v.scale * wheelZoomFactor(event.deltaY), about, g));
      } else {
        setView((v) => panBy(v, -event.deltaX, -event.deltaY, g));
      }
    };
    const onGestureStart = (event: Event) => {
      event.preventDefault();
      gestureStart.current = viewRef.current.scale;
    };
    const onGestureChange = (event: Event) => {
      event.preventDefault();
      const gesture = event as GestureEvent;
      const about = pointFrom(gesture.clientX, gesture.clientY);
      setView((v) => zoomTo(v, gestureStart.current * gesture.scale, about, geometryRef.current));
    };
    element.addEventListener('wheel', onWheel, { passive: false });
    element.addEventListener('gesturestart', onGestureStart);
    element.addEventListener('gesturechange', onGestureChange);
    return () => {
      element.removeEventListener('wheel', onWheel);
      element.removeEventListener('gesturestart', onGestureStart);
      element.removeEventListener('gesturechange', onGestureChange);
    };
  }, [pointFrom]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const action = zoomKeyAction(event);
      if (!action) return;
      event.preventDefault();
      const g = geometryRef.current;
      setView((v) => (action === 'in' ? zoomIn(v, g) : action === 'out' ? zoomOut(v, g) : REST));
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (view.scale <= MIN_SCALE || event.button !== 0) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    drag.current = { id: event.pointerId, x: event.clientX, y: event.clientY };
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const last = drag.current;
    if (!last || last.id !== event.pointerId) return;
    const dx = event.clientX - last.x;
    const dy = event.clientY - last.y;
    drag.current = { id: last.id, x: event.clientX, y: event.clientY };
    setView((v) => panBy(v, dx, dy, geometryRef.current));
  };
  const endDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (drag.current?.id === event.pointerId) drag.current = null;
  };

  const fit = fitScale(geometry);
  const drawnWidth = width * fit;
  const drawnHeight = height * fit;
  const zoomed = view.scale > MIN_SCALE;

  return (
    <div className="zoom-viewer">
      <div
        ref={stageRef}
        className={zoomed ? 'zoom-stage zoomed' : 'zoom-stage'}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endDrag}
        onPointerCancel={endDrag}
        onDoubleClick={(event) => setView((v) => toggleZoom(v, pointFrom(event.clientX, event.clientY), geometryRef.current))}
      >
        {stage.width > 0 && (
          <img
            className="zoom-image"
            src={src}
            alt={alt}
            width={width}
            height={height}
            draggable={false}
            style={{
              width: drawnWidth,
              height: drawnHeight,
              left: (stage.width - drawnWidth) / 2,
              top: (stage.height - drawnHeight) / 2,
              transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})`,
            }}
          />
        )}
      </div>
      <div className="zoom-controls">
        <IconButton label={t('preview.zoomOut')} icon={<MinusIcon />} disabled={!zoomed} onClick={() => setView((v) => zoomOut(v, geometryRef.current))} />
        <span className="zoom-percent" aria-live="polite">
          {formatPercent(scalePercent(view), language)}
        </span>
        <IconButton
          label={t('preview.zoomIn')}
          icon={<PlusIcon />}
          disabled={view.scale >= MAX_SCALE}
          onClick={() => setView((v) => zoomIn(v, geometryRef.current))}
        />
        <IconButton label={t('preview.zoomReset')} icon={<FitIcon />} disabled={!zoomed} onClick={() => setView(REST)} />
      </div>
    </div>
  );
}
