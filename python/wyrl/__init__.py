"""WYRL: a fast, exact tree-structured non-linear classifier for scikit-learn.

``WYRLClassifier`` trains the C++ core of the console programs ``WYRLTrain``
and ``WYRLPredict``: on two classes labelled -1 and +1, with
``random_state=1``, it gives the same models, to the byte, and ``save`` /
``load`` use their model files. More than two classes are trained one
against the rest, side by side on the cores. ``WYRLSearchCV`` is the
parameter search of ``WYRLTune`` (cross-validation, edge extension and
successive halving over the iterations). ``wyrl.dask`` scores Dask arrays
block by block. ``to_onnx`` writes a fitted estimator as an ONNX graph, and
``register_skl2onnx`` lets skl2onnx convert it inside pipelines (both need
the extra ``wyrl[onnx]``).
"""

from ._classifier import WYRLClassifier
from ._files import load
from ._onnx import register_skl2onnx, to_onnx
from ._search import WYRLSearchCV

__all__ = ["WYRLClassifier", "WYRLSearchCV", "load", "register_skl2onnx", "to_onnx"]
__version__ = "0.1.0"
